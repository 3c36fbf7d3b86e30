#!/usr/bin/env bash
# Developer build: compiles the package and the C++ tests into build/dev and
# installs the package into .dev/site (use with PYTHONPATH=.dev/site).
# Incremental; each git worktree has its own. NOLU_JOBS caps the parallel jobs
# (default: all cores); ccache is used when installed.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f build/dev/build.ninja ]; then
  cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release "${LAUNCHER[@]}" \
    -DNOLU_BUILD_TESTS=ON -DNOLU_BUILD_BENCH=${NOLU_BUILD_BENCH:-OFF} \
    -DPython_EXECUTABLE="$(command -v "$PY")" \
    -Dpybind11_DIR="$($PY -m pybind11 --cmakedir)" \
    -DCMAKE_INSTALL_PREFIX="$PWD/.dev/site" >/dev/null
fi
cmake --build build/dev -j"${NOLU_JOBS:-$(nproc)}"
cmake --install build/dev >/dev/null
