#!/usr/bin/env bash
# Developer test run against the build in .dev/site: C++ tests, then pytest.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
(cd build/dev && ctest --output-on-failure -j"$(nproc)" 2>&1 | tail -n 3)
PYTHONPATH="$PWD/.dev/site" ${PYTHON:-python3} -m pytest tests/python -q "$@"
