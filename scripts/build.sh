#!/usr/bin/env bash
# Developer build: compiles the package and the C++ tests into build/dev and
# installs the package into .dev/site (use with PYTHONPATH=.dev/site).
# Incremental; each git worktree has its own.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
if [ ! -f build/dev/build.ninja ]; then
  cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNOLU_BUILD_TESTS=ON -DNOLU_BUILD_BENCH=${NOLU_BUILD_BENCH:-OFF} \
    -DPython_EXECUTABLE="$(command -v "$PY")" \
    -Dpybind11_DIR="$($PY -m pybind11 --cmakedir)" \
    -DCMAKE_INSTALL_PREFIX="$PWD/.dev/site" >/dev/null
fi
cmake --build build/dev -j"$(nproc)"
cmake --install build/dev >/dev/null
