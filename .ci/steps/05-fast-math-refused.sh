#!/usr/bin/env bash
# Configuring with -ffast-math (here in the C++ flags) fails and says why,
# and so does a contraction other than off arriving from the environment
# (CXXFLAGS, which CMake takes into CMAKE_CXX_FLAGS); the test
# fast_math_refused tries the other refused flags and variables.
set -euo pipefail
refused() {  # refused <flag shown> <configure arguments...>
  local shown=$1
  shift
  rm -rf build-fast-math
  if "$@" >build-fast-math.log 2>&1; then
    cat build-fast-math.log
    echo "configure accepted $shown" >&2
    exit 1
  fi
  grep -A8 "contains $shown" build-fast-math.log
  rm -rf build-fast-math build-fast-math.log
}
refused -ffast-math cmake -S . -B build-fast-math -G Ninja -DCMAKE_CXX_FLAGS=-ffast-math
refused -ffp-contract=fast env CXXFLAGS="-O2 -ffp-contract=fast" cmake -S . -B build-fast-math -G Ninja
