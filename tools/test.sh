#!/usr/bin/env bash
# The test command: installs what the tests need, configures, builds and runs
# every test with ctest.  Usage: tools/test.sh [build-dir] [extra cmake args]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
shift || true
bash "$top/tools/install-packages.sh" "$top"/tools/packages/*.txt
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
