#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the test suite against the installed modules.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The pytest command, not `python -m pytest`: the checkout's folder stays off
# sys.path, so the tests import the installed package (with its compiled
# engine), never the sources beside them.
# Test paths given on the command line run alone; without any, the whole suite.
paths=(tests)
for argument in "$@"; do
    [ -e "${argument%%::*}" ] && { paths=(); break; }
done
"${VENV:-.venv}/bin/pytest" "${paths[@]}" -q -p no:cacheprovider "$@"
