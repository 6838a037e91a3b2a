#!/usr/bin/env bash
# A few seconds of the benchmarks on small orders: they build, run and find
# nothing wrong.  The full table is made by hand (see docs/performance.md).
set -euo pipefail
bash tools/install-packages.sh .ci/packages/bench.txt
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench -j "$(nproc)" --target relgrav_bench
build-bench/bench/relgrav_bench --benchmark_filter='/(250|500)/|Tavava/100|Tavana/100' \
  --benchmark_min_time=0.05 2>&1 | tee build-bench/smoke.txt
if grep -q 'ERROR OCCURRED' build-bench/smoke.txt; then
  echo "a benchmark reported an error" >&2
  exit 1
fi
