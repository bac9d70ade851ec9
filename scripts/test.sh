#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the test suite against the installed modules.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
"${VENV:-.venv}/bin/python" -m pytest tests -q -p no:cacheprovider "$@"
