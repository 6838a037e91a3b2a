#!/usr/bin/env bash
# The tests once more in the build with worker threads for the inversion; the
# bit-identity test then runs the sweep on several thread counts.
set -euo pipefail
cmake -S . -B build-threads -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELGRAV_THREADS=ON
cmake --build build-threads -j "$(nproc)"
ctest --test-dir build-threads --output-on-failure -j "$(nproc)"
