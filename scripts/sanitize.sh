#!/usr/bin/env bash
# Builds the package with AddressSanitizer + UndefinedBehaviorSanitizer into
# build/sanitize (installed into .dev/sanitize-site) and runs the Python suite
# against it. Not part of CI: it doubles the build time. Extra arguments go to
# pytest.
#
# The interpreter is not built with ASan, so libasan (and libstdc++, so that
# ASan sees C++ exceptions thrown from the start) is preloaded. Leak detection
# is off: CPython keeps many objects alive until exit by design.
# OpenVINO's runtime cannot load under ASan (its plugins abort on start-up),
# so the OpenVINO engine tests are skipped here (NOLU_SKIP_OPENVINO=1); they
# run in the normal suite. OpenCV's TBB backend opens its topology library
# with RTLD_DEEPBIND, which ASan refuses: a small preloaded shim, ahead of
# libasan, drops that flag (symbols then resolve the ordinary way).
#
# Sanitizer reports go to build/sanitize/reports/; the run fails when there is
# one (the known forced-unwind report aside, see below), or when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
BUILD=build/sanitize
SITE="$PWD/.dev/sanitize-site"
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f $BUILD/build.ninja ]; then
  cmake -S . -B $BUILD -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" -DNOLU_SANITIZE=ON \
    -DPython_EXECUTABLE="$(command -v "$PY")" \
    -Dpybind11_DIR="$($PY -m pybind11 --cmakedir)" \
    -DCMAKE_INSTALL_PREFIX="$SITE" >/dev/null
fi
cmake --build $BUILD -j"${NOLU_JOBS:-$(nproc)}"
cmake --install $BUILD >/dev/null

REPORTS="$PWD/$BUILD/reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
CXX=${CXX:-c++}
ASAN_LIB=$($CXX -print-file-name=libasan.so)
STDCXX_LIB=$($CXX -print-file-name=libstdc++.so)
SHIM="$PWD/$BUILD/no_deepbind.so"
if [ ! -f "$SHIM" ]; then
  cat > "$BUILD/no_deepbind.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
void* dlopen(const char* file, int flags) {
    static void* (*next)(const char*, int);
    if (!next) next = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    return next(file, flags & ~RTLD_DEEPBIND);
}
C
  ${CC:-cc} -shared -fPIC -O2 -o "$SHIM" "$BUILD/no_deepbind.c" -ldl
fi
status=0
env LD_PRELOAD="$SHIM $ASAN_LIB $STDCXX_LIB" \
  ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:log_path=$REPORTS/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$REPORTS/ubsan" \
  NOLU_SKIP_OPENVINO=1 OPENCV_FOR_THREADS_NUM=1 PYTHONPATH="$SITE" \
  $PY -m pytest tests/python -q -p no:cacheprovider "$@" || status=$?

# UBSan flags every `catch (abi::__forced_unwind&)` (ours and pybind11's) when a
# thread is ended at interpreter exit: the ABI binds that catch to a null
# object by design. Those reports are listed but do not fail the run.
known="reference binding to null pointer of type 'struct __forced_unwind'"
failed=0
for f in "$REPORTS"/*; do
  [ -e "$f" ] || continue
  if [[ $f == */asan.* ]] || grep "runtime error:" "$f" | grep -vqF "$known"; then
    echo "-- $f"; head -n 40 "$f"; failed=1
  else
    echo "-- $f: only the forced-unwind catch report ($(grep -c "runtime error:" "$f"))"
  fi
done
if [ $failed = 0 ]; then echo "== no sanitizer reports (besides forced-unwind catches)"; else status=1; fi
exit $status
