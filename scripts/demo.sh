#!/usr/bin/env bash
# Sets up (see setup.sh) and runs pivkit on a synthetic vortex movie with a
# known field: prints the error against the truth; results and plots land in
# out/, then its statistics (out/piv/statistics.zarr, .png) and its report
# (out/piv/report.html).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
"${VENV:-.venv}/bin/python" examples/vortex_demo.py --out out "$@"
"${VENV:-.venv}/bin/pivkit" stats out/piv --plot
"${VENV:-.venv}/bin/pivkit" report out/piv
