#!/usr/bin/env bash
# Benchmark-only venvs for the PIV peers bench/bench_accuracy.py compares with, each in its own
# folder beside the benchmarks (never in .venv: openpiv-rust beside openpiv breaks OpenPIV's
# default backend).
#   bash scripts/peer_venvs.sh [openpiv] [openpiv-rust] [ffpiv]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-python3}"
peers=("$@")
[ ${#peers[@]} -gt 0 ] || peers=(openpiv)
for peer in "${peers[@]}"; do
    case "$peer" in
        openpiv|openpiv-rust|ffpiv) ;;
        *) echo "peer_venvs: unknown peer $peer" >&2; exit 2 ;;
    esac
    venv="$here/bench/.venv-$peer"
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv"
    fi
    "$venv/bin/pip" install -q --disable-pip-version-check "$peer" scipy
    echo "peer_venvs: $peer in $venv"
done
