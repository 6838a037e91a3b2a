#!/usr/bin/env bash
# The threads build under ThreadSanitizer, with GCC and with Clang: the tests
# that run the workers (the inversion at several thread counts, the
# arithmetic settings, fork()) find no data race.  The comparisons with the
# plain step order are left to the other builds: instrumented, they take
# minutes.
set -euo pipefail
jobs=$(nproc); (( jobs > 6 )) && jobs=6
flags="-fsanitize=thread -fno-omit-frame-pointer"
tests='^((ArithmeticMode|Process|ThreadCount)\.|FastInversion\.ThreadCountsAgree)'
for compiler in gcc clang; do
  if [[ $compiler == gcc ]]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
  CC=$cc CXX=$cxx cmake -S . -B "build-tsan-$compiler" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRELGRAV_THREADS=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
    -DRELGRAV_SANITIZED=ON
  cmake --build "build-tsan-$compiler" -j "$jobs"
  # A fork()ed child of a process with threads starts its own workers, which
  # ThreadSanitizer allows only when told.
  TSAN_OPTIONS=halt_on_error=1:die_after_fork=0 \
    ctest --test-dir "build-tsan-$compiler" --output-on-failure -j "$jobs" -R "$tests"
done
