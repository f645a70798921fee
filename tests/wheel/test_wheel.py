"""The repaired wheel installs and runs where there is no compiler and no system cJSON.

`make wheel-test` builds the wheel for this interpreter first. The wheel and
its runtime dependencies are installed from binary wheels only into one fresh
virtual environment, then run with nothing but that environment on PATH and,
where this process may make a private mount namespace, the system's cJSON
library files hidden behind /dev/null. Either way the cJSON that the reader
module loads must be the copy inside the wheel.
"""
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = ROOT / "build" / "dist"
TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
MODULES = sorted(re.findall(r"vexmor_add_module\((\w+)", "".join(
    p.read_text() for p in (ROOT / "src" / "modules").glob("*.cmake"))))
# Modules whose hot loops are cloned for AVX2 and picked at load time.
RUNTIME_DISPATCHED = ("analyzer", "filter")
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++")
R_X86_64_IRELATIVE = 37


def _newest(pattern):
    found = list(DIST.glob(pattern))
    assert found, f"no {pattern} in {DIST}: run `make wheel` first"
    return max(found, key=lambda p: p.stat().st_mtime)


@pytest.fixture(scope="module")
def wheel():
    return _newest(f"vexmor-*-{TAG}-{TAG}-*manylinux*.whl")


@pytest.fixture(scope="module")
def venv(wheel, tmp_path_factory):
    root = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True)
    subprocess.run([str(root / "bin" / "python"), "-m", "pip", "install", "-q",
                    "--disable-pip-version-check", "--only-binary=:all:", f"{wheel}[cli]"],
                   check=True)
    return root


def _bare_env(venv, tmp_path):
    return {"PATH": str(venv / "bin"), "HOME": str(tmp_path), "MPLCONFIGDIR": str(tmp_path),
            "LANG": "C.UTF-8"}


def _system_cjson_files():
    """The cJSON library files the dynamic loader knows of, as real paths."""
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"
    listing = subprocess.run([ldconfig, "-p"], capture_output=True, text=True).stdout
    return sorted({os.path.realpath(line.split(" => ")[-1]) for line in listing.splitlines()
                   if "libcjson" in line and " => " in line})


def _can_hide():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "--mount", "true"], capture_output=True).returncode == 0


def _with_system_cjson_hidden(argv):
    """argv run in a private mount namespace with every system cJSON file hidden."""
    files = _system_cjson_files()
    if not files or not _can_hide():
        return argv
    mount = shutil.which("mount") or "/bin/mount"
    script = "".join(f"{mount} --bind /dev/null '{f}' && " for f in files) + 'exec "$@"'
    return [shutil.which("unshare"), "--mount", "--propagation", "private",
            "/bin/sh", "-c", script, "sh", *argv]


def _has_ifuncs(elf):
    """Whether the loader picks some function's body at load time (GNU indirect functions)."""
    exported = any(s["st_info"]["type"] in ("STT_GNU_IFUNC", "STT_LOOS")
                   for s in elf.get_section_by_name(".dynsym").iter_symbols())
    internal = any(r["r_info_type"] == R_X86_64_IRELATIVE for s in elf.iter_sections()
                   if isinstance(s, RelocationSection) for r in s.iter_relocations())
    return exported or internal


def test_wheel_carries_cjson_licence_and_stripped_modules(wheel):
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        metadata = zf.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
        extensions = {}
        for name in names:
            if name.endswith(".so") and not name.startswith("vexmor.libs/"):
                extensions[name.rsplit("/", 1)[-1].split(".")[0]] = zf.read(name)
    assert any(re.fullmatch(r"vexmor\.libs/libcjson-[0-9a-f]+\.so[.0-9]*", n) for n in names)
    assert any(re.fullmatch(r"vexmor-[^/]+\.dist-info/licenses/LICENSE", n) for n in names)
    assert "License-Expression: BSD-3-Clause" in metadata
    assert "Requires-Python: >=3.9" in metadata
    assert sorted(extensions) == MODULES
    for name, blob in extensions.items():
        elf = ELFFile(io.BytesIO(blob))
        assert elf.get_section_by_name(".symtab") is None, f"{name} is not stripped"
        if name in RUNTIME_DISPATCHED:
            assert _has_ifuncs(elf), f"{name} has no clones selected at load time"


def test_sdist_carries_licence_and_sources_but_no_build_output():
    with tarfile.open(_newest("vexmor-*.tar.gz")) as tf:
        names = {n.split("/", 1)[1] for n in tf.getnames() if "/" in n}
    assert {"LICENSE", "CHANGELOG.md", "CMakeLists.txt", "tools/build_backend.py"} <= names
    assert not [n for n in names if n.endswith(".so") or n.startswith(("build/", ".venv"))]


def test_installed_wheel_runs_the_demo_without_compiler_or_system_cjson(wheel, venv, tmp_path):
    env = _bare_env(venv, tmp_path)
    assert [c for c in COMPILERS if shutil.which(c, path=env["PATH"])] == []

    version = wheel.name.split("-")[1]
    proc = subprocess.run([str(venv / "bin" / "vexmor"), "--version"], env=env,
                          capture_output=True, text=True)
    assert (proc.returncode, proc.stdout) == (0, f"vexmor {version}\n"), proc.stderr

    demo = subprocess.run(_with_system_cjson_hidden([str(venv / "bin" / "vexmor"), "demo", "--out",
                                                     str(tmp_path / "demo")]),
                          env=env, capture_output=True, text=True, timeout=600)
    assert demo.returncode == 0, demo.stdout + demo.stderr
    assert (tmp_path / "demo" / "demo_spectrum.png").stat().st_size > 0

    # the cJSON the reader loads is the copy inside the wheel
    probe = ("import vexmor.kymo_reader\n"
             "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps')"
             " if 'libcjson' in l})))")
    maps = subprocess.run(_with_system_cjson_hidden([str(venv / "bin" / "python"), "-c", probe]),
                          env=env, capture_output=True, text=True, check=True).stdout.split()
    assert maps and all(m.startswith(str(venv)) and "/vexmor.libs/" in m for m in maps), maps
    if _system_cjson_files() and _can_hide():  # and the system's was out of reach
        system = subprocess.run(_with_system_cjson_hidden(
            [str(venv / "bin" / "python"), "-c", "import ctypes; ctypes.CDLL('libcjson.so.1')"]),
            env=env, capture_output=True)
        assert system.returncode != 0, "the system cJSON was not hidden"
