#!/usr/bin/env bash
# Sets up (see setup.sh), installs the documentation tools (the [docs] extra)
# and builds the API documentation into docs/_build/html. Sphinx's warnings
# are errors: a broken reference or a malformed docstring fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python=${VENV:-.venv}/bin/python
mapfile -t tools < <("$python" scripts/requirements.py --source docs)
"$python" -m pip --disable-pip-version-check -q install "${tools[@]}"
# sphinx-build, not `python -m sphinx`: the checkout stays off sys.path, so the
# pages document the installed package (its compiled engine inside).
"${VENV:-.venv}/bin/sphinx-build" -W --keep-going -q -b html docs docs/_build/html "$@"
echo "docs: docs/_build/html/index.html"
