#!/usr/bin/env bash
# Benchmark-only venvs for the PIV peers the benchmarks compare with, each in its own folder
# beside the benchmarks (never in .venv, and never two peers in one venv: openpiv-rust beside
# openpiv breaks OpenPIV's default backend, so its venv holds openpiv-rust and NumPy only).
#   bash scripts/peer_venvs.sh [openpiv] [openpiv-rust] [ffpiv] [pivtools] [fluidimage] [dpivsoft]
#   bash scripts/peer_venvs.sh families   # every peer of bench/bench_families.py
#   bench/.venv-openpiv       bench/bench_accuracy.py, bench/bench_families.py
#   bench/.venv-openpiv-rust  bench/bench_pivkit.py (bench/openpiv_rust_peer.py runs in it)
#   bench/.venv-pivtools      bench/bench_families.py (PIVTOOLs needs Python >= 3.12: pyenv's)
#   bench/.venv-fluidimage    bench/bench_families.py
#   bench/.venv-dpivsoft      bench/bench_families.py
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-python3}"
peers=("$@")
[ ${#peers[@]} -gt 0 ] || peers=(openpiv)
[ "${peers[*]}" != families ] || peers=(openpiv openpiv-rust pivtools fluidimage dpivsoft)
# The newest pyenv Python of a minor version (PIVTOOLs refuses anything below 3.12).
pyenv_python() {
    local found
    found="$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python 2>/dev/null | sort -V | tail -1)"
    [ -n "$found" ] || { echo "peer_venvs: no pyenv Python $1 for $2" >&2; return 1; }
    echo "$found"
}
for peer in "${peers[@]}"; do
    base="$python"
    case "$peer" in
        openpiv|ffpiv) packages=("$peer" scipy) ;;
        openpiv-rust) packages=(openpiv-rust numpy) ;;
        pivtools) packages=("pivtools==0.7.0" tifffile); base="$(pyenv_python 3.12 "$peer")" ;;
        fluidimage) packages=(fluidimage scipy) ;;
        dpivsoft) packages=(dpivsoft scipy) ;;
        *) echo "peer_venvs: unknown peer $peer" >&2; exit 2 ;;
    esac
    venv="$here/bench/.venv-$peer"
    if [ ! -x "$venv/bin/python" ]; then
        "$base" -m venv "$venv"
    fi
    "$venv/bin/pip" install -q --disable-pip-version-check "${packages[@]}"
    if [ "$peer" = openpiv-rust ] && "$venv/bin/python" -c "import openpiv" 2>/dev/null; then
        echo "peer_venvs: openpiv is in $venv beside openpiv-rust; remove the venv and run again" >&2
        exit 1
    fi
    echo "peer_venvs: $peer in $venv"
done
