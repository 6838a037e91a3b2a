#!/usr/bin/env bash
# The main job: installs what the build needs, configures, builds the library
# and the example host, and adjusts the example network (a planted gross error
# is flagged in the output).  Usage: tools/run-example.sh [build-dir] [--datum]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
if [[ $# -gt 0 && "$1" != --* ]]; then
  build=$1
  shift
fi
bash "$top/tools/install-packages.sh" "$top"/tools/packages/*.txt
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DRELGRAV_BUILD_EXAMPLES=ON >&2
jobs=$(nproc)
(( jobs > 8 )) && jobs=8
cmake --build "$build" -j "$jobs" --target relgrav adjust_network >&2
"$build/examples/adjust_network" "$@"
