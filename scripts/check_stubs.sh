#!/usr/bin/env bash
# Checks the typing stubs (python/nolu_camera_sdk/**/*.pyi) against the
# installed extension modules with mypy's stubtest. Run it against the
# package the way it is installed: after `pip install .`, or with
# PYTHONPATH=.dev/site after scripts/build.sh. What stubtest cannot model is
# listed in scripts/stubtest_allowlist.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
# From a folder without the source tree, so that the installed package is checked.
cd "${TMPDIR:-/tmp}"
exec "$PY" -m mypy.stubtest nolu_camera_sdk --allowlist "$OLDPWD/scripts/stubtest_allowlist.txt" "$@"
