#!/usr/bin/env bash
# Sets up (see setup.sh), installs mypy (the [typing] extra) and checks the
# installed stubs: mypy --strict over a small typed use of both modules, and
# mypy.stubtest of the stubs against the built modules.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python=$(pwd)/${VENV:-.venv}/bin/python
mapfile -t tools < <("$python" scripts/requirements.py --source typing)
"$python" -m pip --disable-pip-version-check -q install "${tools[@]}"
usage=$(pwd)/tests/typing/usage.py
# From an empty folder, so that only the installed modules and stubs are seen.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$python" -m mypy --strict --warn-unused-ignores --no-incremental "$usage"
"$python" -m mypy.stubtest --concise patchscan reelview
