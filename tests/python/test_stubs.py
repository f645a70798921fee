"""The type stubs match the built modules, and typed code using them checks clean."""
import importlib.util
import os
import pathlib
import pkgutil
import re
import subprocess
import sys

import vexmor

PKG_ROOT = pathlib.Path(vexmor.__file__).resolve().parents[1]
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# the extension modules: subpackages X holding a compiled vexmor.X.X (not view/; one
# left unbuilt fails the docstring tests)
MODULES = sorted(m.name for m in pkgutil.iter_modules(vexmor.__path__)
                 if m.ispkg and importlib.util.find_spec(f"vexmor.{m.name}.{m.name}"))


def run_mypy_tool(args, tmp_path):
    env = dict(os.environ, MYPYPATH=str(PKG_ROOT), PYTHONPATH=str(PKG_ROOT))
    return subprocess.run([sys.executable, "-m", *args], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=900)


def test_every_module_has_stubs_and_the_package_is_typed():
    assert (PKG_ROOT / "vexmor" / "py.typed").exists()
    for m in MODULES:
        assert (PKG_ROOT / "vexmor" / m / f"{m}.pyi").exists(), f"no stub for {m}"


def test_stubs_match_the_runtime_modules(tmp_path):
    proc = run_mypy_tool(["mypy.stubtest", *[f"vexmor.{m}.{m}" for m in MODULES]], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_package_and_readme_examples_type_check(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    files = []
    for i, block in enumerate(blocks):
        path = tmp_path / f"readme_example_{i}.py"
        path.write_text(block)
        files.append(str(path))
    proc = run_mypy_tool(["mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          str(PKG_ROOT / "vexmor"), *files], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# The Python layer checked with --strict: every function annotated, no Any leaking
# into a declared return. Modules join this list as they are annotated.
STRICT = ["__init__.py", "__main__.py", "_values.py", "capture.py", "measure.py",
          "cli/__init__.py", "cli/common.py", "cli/demo.py", "cli/plot.py", "_units.py",
          "live/__init__.py", "live/gr_zmq.py", "live/pushed.py", "live/recording.py",
          "live/rtl_tcp.py", "live/soapy.py", "live/stdin.py", "live/stream.py", "live/window.py",
          "cli/record.py", "cli/commands.py",
          "survey/__init__.py", "survey/_analysis.py", "survey/_cli.py", "survey/_driver.py",
          "survey/_errors.py", "survey/_executors.py", "survey/_inputs.py", "survey/_outputs.py",
          "survey/_progress.py", "survey/_signals.py", "survey/_summary.py", "survey/_table.py",
          "gnuradio/framefile.py",
          ]
STRICT += [f"view/{name}" for name in ("__init__.py", "capture.py", "controls.py", "export.py",
                                       "guard.py", "live.py", "overlap.py", "overview.py",
                                       "recording.py", "rows.py", "server.py", "session.py",
                                       "source.py")]


def test_the_annotated_python_layer_passes_strict_checking(tmp_path):
    proc = run_mypy_tool(["mypy", "--strict", "--follow-imports=silent", "--no-incremental",
                          "--cache-dir", str(tmp_path / "cache"),
                          *[str(PKG_ROOT / "vexmor" / f) for f in STRICT]], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr

