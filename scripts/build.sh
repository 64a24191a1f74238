#!/usr/bin/env bash
# Configures and builds Quillet in build/ (or the folder in BUILD_DIR), after installing what the build needs.
# Extra arguments go to CMake's configure step. BUILD_TARGETS (space-separated) limits the build to those targets;
# without it everything is built: the program, the tests and the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ -f "$build/CMakeCache.txt" ]; then generator=(); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" "${targets[@]}"
