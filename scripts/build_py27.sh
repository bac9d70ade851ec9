#!/usr/bin/env bash
# Builds patchscan, and reelview where FFmpeg's and X11's development
# packages are present, for CPython 2.7 with NumPy 1.16, and runs their smoke
# tests under it. A machine without Python 2.7 says so and skips.
set -euo pipefail
cd "$(dirname "$0")/.."

py2=""
for candidate in "${PYTHON2:-}" "$HOME/.pyenv/versions/2.7.18/bin/python2.7" "$(command -v python2.7 || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then py2=$candidate; break; fi
done
if [ -z "$py2" ]; then
    echo "build_py27: no Python 2.7 on this machine; skipping the Python 2.7 build and smoke test"
    exit 0
fi

out=build-py27
mkdir -p "$out"
if [ ! -d "$out/site/numpy" ]; then
    "$py2" -m pip install --disable-pip-version-check -q --target "$out/site" "numpy==1.16.6"
fi
include=$("$py2" -c "import sysconfig; print(sysconfig.get_paths()['include'])")
npinclude=$(PYTHONPATH="$out/site" "$py2" -c "import numpy; print(numpy.get_include())")
version=$(sed -n "s/^ *version: '\([^']*\)',.*/\1/p" meson.build | head -n 1)

# Python 2.7's headers still use the register keyword, which C++17 removed.
# shellcheck disable=SC2046  # the flags file holds one flag per line
g++ -std=c++17 -O2 -fPIC -shared -Wall -Wextra -Wno-register -Wno-missing-field-initializers \
    $(cat compile_flags.txt) -DZNUMPY_API_SYMBOL=z_sad_pyarray -DZPROJECT_VERSION="\"$version\"" \
    -I"$include" -I"$npinclude" -Icommon -Ikernels -Ipiv -Ipatchscan -pthread \
    patchscan/*.cpp kernels/*.cpp piv/resample.cpp piv/resample_avx2.cpp \
    piv/uncertainty_sse2.cpp piv/uncertainty_avx2.cpp piv/uncertainty_avx512.cpp piv/scorer.cpp \
    common/zAssert.cpp common/DebugPrintf_Unix.cpp common/zGlue.cpp common/zPythonArray.cpp common/zPythonCommon.cpp \
    -o "$out/patchscan.so"

PYTHONPATH="$out:$out/site" "$py2" tests/py2_smoke.py

reelview_packages="libavformat libavcodec libswscale libavutil x11"
if pkg-config --exists $reelview_packages 2>/dev/null; then
    # Python 2's object headers need -fno-strict-aliasing, as Python 2 itself is built.
    # shellcheck disable=SC2046
    g++ -std=c++17 -O2 -fPIC -shared -Wall -Wextra -Wno-register -Wno-missing-field-initializers \
        -fno-strict-aliasing -ffp-contract=off -fno-fast-math -DZCOMMON_MOVIE_VARIANT -DZNUMPY_API_SYMBOL=z_pyarray \
        -DZPROJECT_VERSION="\"$version\"" \
        -I"$include" -I"$npinclude" -Icommon -Ireelview $(pkg-config --cflags $reelview_packages) \
        reelview/reelview.cpp reelview/ZMovieReader.cpp reelview/platform/*.cpp \
        common/zAssert.cpp common/zPythonArray.cpp common/zPythonCommon.cpp \
        $(pkg-config --libs $reelview_packages) -o "$out/reelview.so"
    PYTHONPATH="$out:$out/site" "$py2" tests/py2_reelview_smoke.py
else
    echo "build_py27: FFmpeg or X11 development packages missing; skipping reelview"
fi
