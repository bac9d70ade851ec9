#!/usr/bin/env bash
# Sets up (see setup.sh), installs the peers and runs the four benchmarks:
# kernel variants, patchscan against the tools users pick instead (table and
# bench/out/bench_peers.png), reelview against PyAV and imageio, and pivkit
# against OpenPIV with its thread and worker scaling.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python=${VENV:-.venv}/bin/python
"$python" -m pip --disable-pip-version-check -q install -r bench/requirements.txt
"$python" bench/bench_variants.py
"$python" bench/bench_peers.py --out bench/out
"$python" bench/bench_reelview.py
"$python" bench/bench_pivkit.py
