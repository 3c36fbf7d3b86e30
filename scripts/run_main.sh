#!/usr/bin/env bash
# The main job: set up, install the package, run the example.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/setup.sh
echo "run_main: building and installing nolu_camera_sdk (C++ extension modules)."
echo "run_main: the first build takes several minutes (up to 15 on a busy machine); later builds reuse build/."
# pip's own output is kept in a log; the build's progress lines ([n/total] ...) are shown as they come.
log=build/run_main-install.log
mkdir -p build
if ! $PY -m pip install -v --disable-pip-version-check --no-build-isolation . 2>&1 | tee "$log" |
    { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true; }; then
  echo "run_main: the build or install failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
echo "run_main: installed; running scripts/example.py"
exec $PY scripts/example.py "$@"
