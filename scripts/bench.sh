#!/usr/bin/env bash
# The benchmark figures: an optimised build without the sanitizers (build-release/), then
# handler_bench with 5 repetitions, its JSON output kept in docs/results/handler_bench.json and
# rendered as docs/results/handler_bench.md (date, machine, medians and the back-ends' ratios).
# Run it on a quiet machine; a busy one moves the real-image figures by a third.
# usage: scripts/bench.sh [handler_bench options...]
#   BENCH_BUILD=DIR  another Release build folder to build and run (build-release/ by default)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DPLATFORM_RELEASE=ON >/dev/null
cmake --build "$build" --target handler_bench platform_packages
mkdir -p "$root/docs/results"
"$build/bench/handler_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$root/docs/results/handler_bench.json" --benchmark_out_format=json "$@"
python3 "$root/bench/render.py" "$root/docs/results/handler_bench.json" \
  >"$root/docs/results/handler_bench.md"
echo "bench.sh: docs/results/handler_bench.md"
