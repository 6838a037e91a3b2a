#!/usr/bin/env bash
# Windows: both DLLs cross-built with MinGW-w64, every test run under Wine
# (unit tests, export tables, run-time lookup by name), and the results of one
# adjustment compared bit for bit with those of the Linux library.
set -euo pipefail
start=$SECONDS
jobs=$(nproc); (( jobs > 8 )) && jobs=8
bash tools/install-packages.sh .ci/packages/windows.txt

# Reference bits from the Linux library.
[[ -f build/CMakeCache.txt ]] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs" --target same_bits_host
reference=$PWD/build/same_bits_linux.txt
build/windows/same_bits_host > "$reference"

for target in i686 x86_64; do
  cmake -S . -B "build-$target-w64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-$target.cmake \
    -DRELGRAV_REFERENCE_OUTPUT="$reference"
  cmake --build "build-$target-w64" -j "$jobs"
done
echo "== Windows builds done ($((SECONDS - start)) s)"

# One wineserver for the whole run, started and warmed up before ctest: a
# server per test program makes each take seconds.
export WINEPREFIX=$PWD/build-wine/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
wine wineboot --init
echo "== wineserver ready ($((SECONDS - start)) s)"
# Under load Wine now and then fails to start a program at all ("Application
# could not be started"); such a test runs again, up to three times.  The
# results are deterministic, so a real failure fails every time.
# ctest finds each program's tests by running it under Wine once, before any test, and
# keeps the list until the program changes; that start can fail in the same way, and
# --repeat does not cover it, so the tests are listed first, up to three times.
listed() {
  local out
  out=$(ctest --test-dir "$1" -N 2>&1) && ! grep -q "Error running test executable" <<<"$out"
}
for target in i686 x86_64; do
  for try in 1 2 3; do
    listed "build-$target-w64" && break
    echo "== listing the tests of build-$target-w64 failed to start a program under Wine (try $try)"
  done
  ctest --test-dir "build-$target-w64" --output-on-failure -j "$jobs" --timeout 60 --repeat until-pass:3
done
echo "== Windows suite green in $((SECONDS - start)) s"
