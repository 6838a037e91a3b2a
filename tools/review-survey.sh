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
library=$(bash "$top/tools/build-survey-library.sh")
mkdir -p "$out"
cd "$top"
RELGRAV_LIBRARY=$library PYTHONPATH=$top/python /usr/bin/python3 -m relgrav review @examples/main-job.options \
  --out "$out" "$@"
