#!/usr/bin/env bash
# The kernel checker and the test suite once more against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer. Expects an active virtual environment with
# numpy and pytest; meson and ninja are added to it when missing.
#   BUILD_DIR  the sanitizer build's folder (default build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-sanitize}

python -c "import numpy, pytest" >/dev/null
if ! python -c "import mesonbuild" >/dev/null 2>&1 || ! command -v ninja >/dev/null; then
    python -m pip --disable-pip-version-check -q install meson ninja
fi

if [ ! -f "$build/build.ninja" ]; then
    python -m mesonbuild.mesonmain setup "$build" -Db_sanitize=address,undefined -Db_lundef=false
fi
python -m mesonbuild.mesonmain compile -C "$build"

# The kernels' own check (every variant against the reference, no Python),
# built and run under both sanitizers.
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    python -m mesonbuild.mesonmain test -C "$build" --print-errorlogs

# The instrumented modules and the pivkit package (its engine inside) staged
# as an installed tree; the tests import from there, not from the checkout.
rm -rf "$build/stage"
python -m mesonbuild.mesonmain install -C "$build" --destdir "$PWD/$build/stage" --quiet
site=$(dirname "$(dirname "$(find "$PWD/$build/stage" -path '*/pivkit/__init__.py' | head -n 1)")")

# The interpreter itself is not instrumented: the sanitizer runtimes must be
# loaded before anything else.
runtimes=()
for library in libasan.so libubsan.so; do
    path=$(g++ -print-file-name="$library")
    [ -f "$path" ] || { echo "sanitizers: $library not found" >&2; exit 1; }
    runtimes+=("$path")
done
preload=$(IFS=:; echo "${runtimes[*]}")

# halt_on_error makes every undefined-behaviour report fail the run; leaks of
# the interpreter's own are not ours to chase.
LD_PRELOAD="$preload" \
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
PYTHONPATH="$site" \
    pytest tests -q -p no:cacheprovider "$@"
