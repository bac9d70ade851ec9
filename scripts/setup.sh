#!/usr/bin/env bash
# Prepares a fresh Debian machine: the system packages the build and the tests
# need, then a virtual environment with the project installed into it.
#   VENV    the environment's folder (default .venv)
#   PYTHON  the interpreter that makes it (default python3)
#   NUMPY   a pip requirement that replaces NumPy after the install, e.g. 'numpy==1.26.*'
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${VENV:-.venv}
python=${PYTHON:-python3}

system_packages=(g++ pkg-config libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
                 libx11-dev ffmpeg xvfb x11-utils)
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
"${pip[@]}" install ".[test,demo]"
if [ -n "${NUMPY:-}" ]; then
    "${pip[@]}" install "$NUMPY"
fi
"$venv/bin/python" -c "import numpy, patchscan; print('setup: patchscan installed in $venv, numpy', numpy.__version__)"
