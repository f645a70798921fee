"""How the package presents itself: its version, and the build's refusals.

A missing cJSON and an unsupported Python each stop the build at once with a
message saying what to install, instead of failing deep inside a compile or a
dependency resolution.
"""
import os
import pathlib
import re
import runpy
import shutil
import subprocess
import sys

import pytest

import vexmor

ROOT = pathlib.Path(__file__).resolve().parents[2]
# the subprocesses import the same vexmor as this test, wherever they run
ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(vexmor.__file__).resolve().parents[1]))
# CMake runs without the sanitizer runtime that `make sanitize` preloads
CMAKE_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def test_version_option_reports_the_newest_changelog_release():
    newest = re.search(r"^## \[(\d+\.\d+\.\d+)\]", (ROOT / "CHANGELOG.md").read_text(), re.M)
    argv = [sys.executable, "-m", "vexmor", "--version"]
    proc = subprocess.run(argv, env=ENV, capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (0, f"vexmor {newest.group(1)}\n"), proc.stderr


@pytest.mark.parametrize("version_info, refused", [((3, 8, 18, "final", 0), True),
                                                   ((3, 9, 0, "final", 0), False),
                                                   ((3, 13, 1, "final", 0), False)])
def test_build_backend_refuses_a_python_older_than_3_9(monkeypatch, version_info, refused):
    monkeypatch.setattr(sys, "version_info", version_info)
    backend = str(ROOT / "tools" / "build_backend.py")
    if refused:
        with pytest.raises(SystemExit, match=r"vexmor needs Python >= 3\.9"):
            runpy.run_path(backend, run_name="__main__")
    else:
        runpy.run_path(backend, run_name="__main__")


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_configure_without_cjson_stops_naming_the_packages(tmp_path):
    # Hide the system prefixes from CMake's searches so cJSON cannot be found.
    hidden = "/usr;/;/usr/local;/opt/homebrew"
    proc = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path), f"-DCMAKE_SYSTEM_IGNORE_PREFIX_PATH={hidden}",
         f"-DPython_EXECUTABLE={sys.executable}"],
        env=CMAKE_ENV, capture_output=True, text=True, timeout=120)
    message = " ".join(proc.stderr.split())
    assert proc.returncode != 0
    for package in ("libcjson-dev", "cjson-devel", "Homebrew: cjson"):
        assert package in message
