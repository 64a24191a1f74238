#!/usr/bin/env bash
# Builds the benchmarks and runs them one after the other, each with its own default sizes; each prints its
# figures next to its peer's from the same run. Arguments name the benchmarks to run (for example
# `./scripts/bench.sh file_load timeline`); without them every benchmark runs. Benchmarks are never tests:
# they fail nothing, and they are best run on an otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$root"/bench/*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
targets=()
for name in "${names[@]}"; do [ -f "$root/bench/$name.cpp" ] && targets+=("bench_$name"); done
BUILD_TARGETS="${targets[*]}" "$root/scripts/build.sh" -DQUILLET_BENCH=ON
status=0
for name in "${names[@]}"; do
  exe="$build/bench/bench_$name"
  if [ ! -x "$exe" ]; then
    echo "no benchmark named $name" >&2
    status=2
    continue
  fi
  echo "== $name ($(uptime | sed 's/.*load average: /load /'))"
  "$exe" || { echo "benchmark $name ended with status $?" >&2; status=1; }
done
exit $status
