"""vexmor's build backend: scikit-build-core, once the interpreter is one vexmor supports.

pip installs the build requirements before it reads a source tree's metadata,
so on a Python older than ``requires-python`` allows, the only message would
be that no NumPy matches. The build requirements carry the same lower bound as
markers, so nothing is installed on such a Python, and this module stops the
build with a plain message instead. ``python tools/build_backend.py`` runs the
same check (tools/install-deps.sh uses it before making the project venv).
"""
import pathlib
import platform
import re
import sys

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def lowest_supported_python():
    text = PYPROJECT.read_text()
    found = re.search(r'^requires-python\s*=\s*">=\s*(\d+)\.(\d+)"', text, re.M)
    return int(found.group(1)), int(found.group(2))


def check_python():
    lowest = lowest_supported_python()
    if sys.version_info[:2] < lowest:
        raise SystemExit(f"vexmor needs Python >= {lowest[0]}.{lowest[1]}; "
                         f"{sys.executable} is Python {platform.python_version()}")


check_python()
if __name__ != "__main__":
    from scikit_build_core.build import *  # noqa: E402,F401,F403
