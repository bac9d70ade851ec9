#!/usr/bin/env bash
# Benchmark-only venvs for the PIV peers the benchmarks compare with, each in its own folder
# beside the benchmarks (never in .venv, and never two peers in one venv: openpiv-rust beside
# openpiv breaks OpenPIV's default backend, so its venv holds openpiv-rust and NumPy only).
#   bash scripts/peer_venvs.sh [openpiv] [openpiv-rust] [ffpiv]
#   bench/.venv-openpiv       bench/bench_accuracy.py
#   bench/.venv-openpiv-rust  bench/bench_pivkit.py (bench/openpiv_rust_peer.py runs in it)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-python3}"
peers=("$@")
[ ${#peers[@]} -gt 0 ] || peers=(openpiv)
for peer in "${peers[@]}"; do
    case "$peer" in
        openpiv|ffpiv) packages=("$peer" scipy) ;;
        openpiv-rust) packages=(openpiv-rust numpy) ;;
        *) echo "peer_venvs: unknown peer $peer" >&2; exit 2 ;;
    esac
    venv="$here/bench/.venv-$peer"
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv"
    fi
    "$venv/bin/pip" install -q --disable-pip-version-check "${packages[@]}"
    if [ "$peer" = openpiv-rust ] && "$venv/bin/python" -c "import openpiv" 2>/dev/null; then
        echo "peer_venvs: openpiv is in $venv beside openpiv-rust; remove the venv and run again" >&2
        exit 1
    fi
    echo "peer_venvs: $peer in $venv"
done
