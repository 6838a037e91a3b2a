#!/usr/bin/env bash
# Call-sequence fuzzing: a clang build of the libFuzzer target with the
# address and undefined-behaviour sanitizers, the corpus replayed once, then a
# bounded run of about two minutes.  Any finding fails the step; its input is
# left in build-fuzz/findings/ to be added to fuzz/corpus under a name that
# says what it shows.
set -euo pipefail
bash tools/install-packages.sh .ci/packages/fuzz.txt
seconds=${RELGRAV_FUZZ_SECONDS:-120}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -fsanitize=fuzzer-no-link"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DRELGRAV_SANITIZED=ON -DRELGRAV_FUZZ=ON
cmake --build build-fuzz -j 8 --target relgrav_fuzz relgrav_fuzz_replay
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build-fuzz/fuzz/relgrav_fuzz_replay fuzz/corpus 2>/dev/null
# New inputs go to a scratch corpus; the repository's corpus is only read.
rm -rf build-fuzz/work build-fuzz/findings
mkdir -p build-fuzz/work build-fuzz/findings
# A unit slower than 20 s is a timeout and a finding; a merely slow one is not (its wall time
# says more about the machine's load than about the code: speed is the benchmarks' business).
build-fuzz/fuzz/relgrav_fuzz -max_total_time="$seconds" -max_len=1024 -len_control=0 -timeout=20 \
  -report_slow_units=100000 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ \
  build-fuzz/work fuzz/corpus
if compgen -G "build-fuzz/findings/*" >/dev/null; then
  echo "fuzzing left findings in build-fuzz/findings/" >&2
  exit 1
fi
