#!/usr/bin/env bash
# Main job: adjust the real survey of 2017-12-05 (Burris meters B44 and B108)
# with the absolute stations rg26, rg36 and rg37 as datum and rg57 left out,
# print the report (with rg57's adjusted minus absolute gravity) and write the
# report, the figure and the tables to out/.  Installs what it needs (Debian
# packages), builds the library, runs the Python command line.
# Usage: tools/run-survey.sh [output-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/out}
library=$(bash "$top/tools/build-survey-library.sh")
mkdir -p "$out"
cd "$top"
# Exit status 3 means adjusted but failed the tests or raised a warning: the
# report says which, and the outputs are written; 1 and 2 are errors.
status=0
RELGRAV_LIBRARY=$library PYTHONPATH=$top/python /usr/bin/python3 -m relgrav adjust @examples/main-job.options \
  --report "$out/survey-2017-12-05.txt" --plot "$out/survey-2017-12-05.png" --csv "$out/survey-2017-12-05.csv" || status=$?
if [ "$status" -eq 3 ]; then
  echo "run-survey: adjusted, but the verdict is FAILED (see the first lines of the report)" >&2
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi
