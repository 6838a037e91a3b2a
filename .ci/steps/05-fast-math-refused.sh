#!/usr/bin/env bash
# Configuring with -ffast-math (here in the C++ flags) fails and says why;
# the test fast_math_refused tries the other refused flags and variables.
set -euo pipefail
rm -rf build-fast-math
if cmake -S . -B build-fast-math -G Ninja -DCMAKE_CXX_FLAGS=-ffast-math >build-fast-math.log 2>&1; then
  cat build-fast-math.log
  echo "configure accepted -ffast-math" >&2
  exit 1
fi
grep -A8 "contains -ffast-math" build-fast-math.log
rm -rf build-fast-math build-fast-math.log
