#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the PIV demonstration; results land in out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
"${VENV:-.venv}/bin/python" examples/piv_demo.py --out out "$@"
