#!/usr/bin/env bash
# The main job's cross-validation from the command line: in this process, in
# four local worker processes, and on a Dask cluster started here with Debian's
# dask-scheduler and dask-worker on 127.0.0.1; the three CSV tables must be the
# same bytes.  Every wait is bounded; the scheduler and workers are stopped by
# their process ids.
set -euo pipefail
bash tools/install-packages.sh tools/packages/*.txt
[[ -f build/librelgrav.so ]] || { echo "build/librelgrav.so missing: run tools/test.sh first" >&2; exit 1; }
export RELGRAV_LIBRARY=$PWD/build/librelgrav.so PYTHONPATH=$PWD/python MPLBACKEND=Agg
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
relgrav() { timeout 300 /usr/bin/python3 -m relgrav "$@"; }

relgrav crossval @examples/main-job.options --jobs 1 --csv "$tmp/serial.csv" | tee "$tmp/serial.txt"
grep -q '^rg57 .* -8\.0 ' "$tmp/serial.txt" || { echo "no rg57 row of -8.0 µGal" >&2; exit 1; }
[[ $(grep -c '^rg[0-9]* ' "$tmp/serial.txt") == 4 ]] || { echo "not the four-row table" >&2; exit 1; }
relgrav crossval @examples/main-job.options --jobs 4 --csv "$tmp/local.csv" > /dev/null

dask-scheduler --host 127.0.0.1 --port 0 --dashboard-address 127.0.0.1:0 --scheduler-file "$tmp/scheduler.json" \
  > "$tmp/scheduler.log" 2>&1 &
pids+=($!)
for _ in $(seq 120); do [[ -s $tmp/scheduler.json ]] && break; sleep 0.5; done
[[ -s $tmp/scheduler.json ]] || { cat "$tmp/scheduler.log" >&2; echo "the scheduler did not start" >&2; exit 1; }
address=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["address"])' "$tmp/scheduler.json")
[[ $address == tcp://127.0.0.1:* ]] || { echo "scheduler at $address, not on 127.0.0.1" >&2; exit 1; }
dask-worker "$address" --nworkers 2 --nthreads 1 --host 127.0.0.1 --dashboard-address 127.0.0.1:0 \
  > "$tmp/workers.log" 2>&1 &
pids+=($!)
relgrav crossval @examples/main-job.options --scheduler "$address" --csv "$tmp/cluster.csv" > /dev/null

cmp "$tmp/serial.csv" "$tmp/local.csv"
cmp "$tmp/serial.csv" "$tmp/cluster.csv"
echo "crossval: the same CSV in one process, in 4 local processes and on a cluster at $address"

# The two Burris surveys as a campaign, each survey on a worker: the same report and tables.
field=examples/data/field
campaign=("$field"/Burris/*.txt --absolute "$field"/Absolute/*.project.txt --leave-out rg57 --drift-degree 3
          --reject-outliers)
for way in "serial --jobs 1" "local --jobs 2" "cluster --scheduler $address"; do
  read -r name how <<< "$way"
  mkdir "$tmp/$name"
  # shellcheck disable=SC2086
  relgrav adjust "${campaign[@]}" $how --csv "$tmp/$name/c.csv" > "$tmp/$name/report.txt" 2> "$tmp/$name.log"
done
for name in local cluster; do
  for f in "$tmp"/serial/*; do cmp "$f" "$tmp/$name/$(basename "$f")"; done
done
echo "adjust: the same campaign report and tables in one process, in 2 local processes and on the cluster"
