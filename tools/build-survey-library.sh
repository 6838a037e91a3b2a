#!/usr/bin/env bash
# Builds the shared library and its host-side sweeps alone, for the Python command line of the survey
# scripts (installing the Debian packages it needs), and prints its path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-survey
bash "$top/tools/install-packages.sh" "$top/tools/packages/test.txt" "$top/tools/packages/python.txt" >&2
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DRELGRAV_BUILD_TESTS=OFF -DRELGRAV_BUILD_EXAMPLES=OFF -DRELGRAV_THREADS=ON >/dev/null
cmake --build "$build" -j 8 --target relgrav relgrav_sweeps >/dev/null
echo "$build/librelgrav.so"
