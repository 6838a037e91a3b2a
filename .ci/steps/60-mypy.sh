#!/usr/bin/env bash
# Static types of the Python package: Debian's mypy with its default options
# (the settings in python/pyproject.toml name the folder and the untyped
# third-party modules).
set -euo pipefail
start=$SECONDS
bash tools/install-packages.sh tools/packages/*.txt
cd python
/usr/bin/python3 -m mypy
echo "== mypy green in $((SECONDS - start)) s"
