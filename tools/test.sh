#!/usr/bin/env bash
# The test command: installs what the tests need, configures, builds and runs
# every test with ctest.  Usage: tools/test.sh [build-dir] [extra cmake args]
# RELGRAV_SKIP_SLOW=1 leaves out the tests labelled "slow" (bit identity at
# orders in the thousands, a few seconds each); .ci/run runs them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
shift || true
bash "$top/tools/install-packages.sh" "$top"/tools/packages/*.txt
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" -j "$(nproc)"
skip=()
[[ ${RELGRAV_SKIP_SLOW:-0} == 1 ]] && skip=(-LE slow)
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${skip[@]}"
