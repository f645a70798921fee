#!/bin/sh
# Installs what building and testing vexmor needs on a fresh Debian machine:
# the compilers and libraries from Debian, the Python packages from the
# project's own extras. Safe to run repeatedly: it only installs what is missing.
set -eu
PYTHON=${PYTHON:-python3}
EXTRAS=${1:-test}

DEBS="g++ make cmake libgtest-dev libcjson-dev libliquid-dev libfftw3-dev clang libclang-rt-14-dev"
DEBS="$DEBS chromium"  # the browser the view tests drive through Playwright
missing=""
for p in $DEBS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi

# Build requirements (the in-tree build runs without isolation) and the extras.
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore "scikit-build-core>=0.8" "numpy>=2.0" ninja
reqs=$("$PYTHON" tools/extras.py $EXTRAS)
# shellcheck disable=SC2086
[ -z "$reqs" ] || "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore $reqs
