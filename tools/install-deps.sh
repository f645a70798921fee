#!/bin/sh
# Sets up what building, testing and running vexmor need, installing only what
# is missing, one line per step:
#   - the Debian packages of the `build` group and of each group named
#     (tools/debian-packages),
#   - the project virtual environment $VENV (default .venv), made from $PYTHON
#     (default python3) and made again when $PYTHON names another interpreter,
#   - in it, the build requirements with CMake and Ninja, and the pyproject
#     extras of the groups named.
# Usage: tools/install-deps.sh [GROUP...]    e.g. tools/install-deps.sh test bench
set -eu
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
NAMED_GROUPS="build $*"
LOG=build/logs
step() { echo "==> $*"; }
fail() { echo "install-deps: $*" >&2; exit 1; }

command -v "$PYTHON" >/dev/null 2>&1 || fail "no '$PYTHON' found; install Python 3.9 or newer, or name one with PYTHON=..."
"$PYTHON" tools/build_backend.py
mkdir -p "$LOG"

# Debian packages. When $PYTHON is Debian's own, it also needs Debian's
# pythonX.Y-venv to make virtual environments and pythonX.Y-dev (Python.h)
# to build extension modules.
debs=""
for group in $NAMED_GROUPS; do
  debs="$debs $(sed -n "s/^$group:[[:space:]]*//p" tools/debian-packages)"
done
if command -v dpkg >/dev/null 2>&1; then
  if dpkg -S "$("$PYTHON" -c 'import os, sys; print(os.path.realpath(sys.executable))')" >/dev/null 2>&1; then
    version=$("$PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    debs="$debs python$version-venv python$version-dev"
  fi
  missing=""
  for p in $debs; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    step "installing Debian packages:$missing"
    if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
    { $SUDO apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing; } >"$LOG/apt.log" 2>&1 ||
      { tail -n 20 "$LOG/apt.log" >&2; fail "apt-get failed (log: $LOG/apt.log)"; }
    # Debian starts soapyremote-server's service, which serves this machine's radios to
    # every network it is on; the tests start their own server on loopback instead.
    case " $missing " in
      *" soapyremote-server "*)
        if [ -d /run/systemd/system ]; then
          $SUDO systemctl disable --now soapyremote-server.service >/dev/null 2>&1 || true
        fi ;;
    esac
  fi
else
  step "not a Debian system: make sure these (or your distribution's names for them) are installed:$debs"
fi

# The project venv, tied to the interpreter it was made from.
python_id=$("$PYTHON" -c 'import platform, sys; print(sys.base_prefix, platform.python_version())')
if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$VENV/.made-from" 2>/dev/null)" != "$python_id" ]; then
  if [ -e "$VENV" ]; then
    [ -f "$VENV/pyvenv.cfg" ] || fail "$VENV exists and is not a virtual environment"
    rm -rf "$VENV"
  fi
  step "creating the virtual environment $VENV (Python $("$PYTHON" -c 'import platform; print(platform.python_version())'))"
  "$PYTHON" -m venv "$VENV"
  echo "$python_id" >"$VENV/.made-from"
fi

# Python packages, once per group until pyproject.toml changes.
todo=""
for group in $NAMED_GROUPS; do
  [ "$VENV/.installed-$group" -nt pyproject.toml ] || todo="$todo $group"
done
if [ -n "$todo" ]; then
  step "installing Python packages into $VENV:$todo"
  # shellcheck disable=SC2086
  "$VENV/bin/python" tools/extras.py $todo >"$LOG/requirements.txt"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r "$LOG/requirements.txt" \
    >"$LOG/pip.log" 2>&1 || { tail -n 20 "$LOG/pip.log" >&2; fail "pip install failed (log: $LOG/pip.log)"; }
  for group in $todo; do touch "$VENV/.installed-$group"; done
fi
