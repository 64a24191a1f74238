#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test (unit, integration, views, smoke).
# Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
ctest --test-dir "${BUILD_DIR:-$root/build}" --output-on-failure --parallel "${JOBS:-$(nproc)}" "$@"
