#!/usr/bin/env bash
# Builds the program alone (no tests or benchmarks) and starts it, optionally with a log file to open:
#   scripts/run.sh [path/to/file.log]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD_TARGETS=quillet "$root/scripts/build.sh" >&2
exec "${BUILD_DIR:-$root/build}/quillet" "$@"
