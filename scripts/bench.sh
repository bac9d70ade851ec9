#!/usr/bin/env bash
# Sets up (see setup.sh), installs the peers and runs the benchmarks: kernel
# variants, uint8 windows through the batch call, 32x32 windows over small
# searches, Python threads around single-window calls, the multiply-accumulate
# ceiling under uint8 SSD, whole PIV passes in one
# batch call against the per-window loop and over thread counts, patchscan
# against the tools users pick instead (table and bench/out/bench_peers.png),
# reelview against PyAV and imageio, and pivkit against OpenPIV with its
# thread and worker scaling.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python=${VENV:-.venv}/bin/python
"$python" -m pip --disable-pip-version-check -q install -r bench/requirements.txt
"$python" bench/bench_variants.py
"$python" bench/bench_windows.py
"$python" bench/bench_small_search.py
"$python" bench/bench_threads.py
if grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo; then  # the multiply-accumulate ceiling
    ceiling=$(mktemp -d)
    g++ -std=c++17 -O2 -Wall -Wextra -mavx2 -mfma -ffp-contract=off bench/madd_ceiling.cpp -o "$ceiling/madd_ceiling"
    "$ceiling/madd_ceiling"
    rm -r "$ceiling"
fi
"$python" bench/bench_batch.py
"$python" bench/bench_peers.py --out bench/out
"$python" bench/bench_reelview.py
"$python" bench/bench_pivkit.py
"$python" bench/bench_engine.py
"$python" bench/bench_bits.py
"$python" bench/bench_ensemble.py
