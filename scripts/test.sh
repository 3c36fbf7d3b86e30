#!/usr/bin/env bash
# The project's test command: set up a fresh machine, install the package the
# way users do (pip install .), run the C++ tests (plain and under
# ThreadSanitizer for the concurrency pieces) and the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
JOBS=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

start=$(date +%s)
bash scripts/setup.sh

echo "== building and installing the package (pip install .)"
$PY -m pip install -q --disable-pip-version-check --no-build-isolation .
echo "   build+install: $(( $(date +%s) - start ))s since start"

echo "== typing stubs against the installed modules (stubtest)"
bash scripts/check_stubs.sh

echo "== C++ tests"
cmake -S . -B build/cpp-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOLU_BUILD_PYTHON=OFF -DNOLU_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests -j"$JOBS" >/dev/null
(cd build/cpp-tests && ctest --output-on-failure -j"$JOBS")

echo "== C++ concurrency tests under ThreadSanitizer"
cmake -S . -B build/cpp-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNOLU_BUILD_PYTHON=OFF -DNOLU_BUILD_TESTS=ON -DNOLU_TSAN=ON >/dev/null
cmake --build build/cpp-tsan -j"$JOBS" >/dev/null
TSAN_OPTIONS="halt_on_error=1" setarch "$(uname -m)" -R build/cpp-tsan/nolu_core_tests --gtest_filter='*Concurrency*' --gtest_brief=1

echo "== Python tests (build and C++ tests took $(( $(date +%s) - start ))s)"
# Run from tests/python so that the installed package, not the source tree, is imported.
# Most of the suite's time is spent waiting on child processes (forks, kills, exits),
# so four workers run its files side by side.
(cd tests/python && $PY -m pytest -q -p no:cacheprovider -n 4 .)
