#!/usr/bin/env bash
# The main job: set up, install the package, run the example.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/setup.sh
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
exec $PY scripts/example.py "$@"
