#!/usr/bin/env bash
# Prepares a fresh Debian machine: the system packages the build and the tests
# need (chromium: the report's page is checked in it, headless), then a virtual environment with the project installed into it.
#   VENV    the environment's folder (default .venv)
#   PYTHON  the interpreter that makes it (default python3)
#   NUMPY   a pip requirement for NumPy to install with the project, e.g. 'numpy==1.26.*'
#   EXTRAS  the project's extras to install (default test,plot,dask,images)
#   FLOORS  if 1, then the oldest release of every requirement the metadata
#           allows on this Python (checks the floors it states)
# When nothing that goes into the install has changed since the last run with
# the same settings (a stamp of the sources' contents in the environment's
# folder), it does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VENV:-.venv}
python=${PYTHON:-python3}
extras=${EXTRAS:-test,plot,dask,images}
stamp=$venv/.setup-stamp

system_packages=(g++ pkg-config libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
                 libx11-dev ffmpeg xvfb x11-utils chromium)

# The state of everything the install is made from: the settings and the
# contents of the tracked and new files outside the tests, benchmarks,
# examples and documents. Empty outside a git checkout (no skipping there).
source_state() {
    git rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
    {
        echo "$python $(command -v "$python" || true) ${NUMPY:-} ${FLOORS:-} $extras ${system_packages[*]}"
        git ls-files -z -co --exclude-standard -- . ':!tests' ':!bench' ':!examples' ':!docs' ':!.ci' \
            | LC_ALL=C sort -z | xargs -0 -r sha1sum 2>/dev/null || true
    } | sha1sum | cut -d' ' -f1
}
state=$(source_state)
if [ -n "$state" ] && [ -x "$venv/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$state" ]; then
    echo "setup: nothing changed since the last install in $venv"
    exit 0
fi
rm -f "$stamp"

missing=()
for package in "${system_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
"${pip[@]}" install --upgrade pip
# A NumPy requirement goes in with the project, so that pip picks releases of
# the other packages that work with it.
"${pip[@]}" install ".[$extras]" ${NUMPY:+"$NUMPY"}
if [ "${FLOORS:-}" = 1 ]; then
    mapfile -t floors < <("$venv/bin/python" scripts/requirements.py --floors ${extras//,/ })
    echo "setup: the floors ${floors[*]}"
    "${pip[@]}" install "${floors[@]}"
fi
"$venv/bin/python" -c "import numpy, patchscan; print('setup: patchscan installed in $venv, numpy', numpy.__version__)"
[ -z "$state" ] || echo "$state" >"$stamp"
