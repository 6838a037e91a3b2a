#!/usr/bin/env bash
# The main job in the review page: the survey of 2017-12-05 (Burris meters B44
# and B108, rg26, rg36 and rg37 as datum, rg57 left out, cubic drift) served
# on 127.0.0.1 and opened in the browser.  Installs what it needs (Debian
# packages), builds the library, runs relgrav review until Ctrl-C or the page's
# Quit.  The page saves its exclusion and options files into out/.
# Usage: tools/review-survey.sh [more options of relgrav review, e.g. --no-browser]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/out
build=$top/build-survey
bash "$top/tools/install-packages.sh" "$top/tools/packages/test.txt" "$top/tools/packages/python.txt"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$top" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DRELGRAV_BUILD_TESTS=OFF -DRELGRAV_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j 8 --target relgrav >/dev/null
mkdir -p "$out"
cd "$top"
data=examples/data/field
RELGRAV_LIBRARY=$build/librelgrav.so PYTHONPATH=$top/python /usr/bin/python3 -m relgrav review \
  "$data/Burris/B44_2017-12-05.txt" "$data/Burris/B108_2017-12-05.txt" \
  --absolute "$data"/Absolute/rg26_2017-12-01.project.txt "$data"/Absolute/rg36_2017-12-01.project.txt \
             "$data"/Absolute/rg37_2017-12-01.project.txt "$data"/Absolute/rg57_2017-12-01.project.txt \
  --leave-out rg57 --drift-degree 3 --out "$out" "$@"
