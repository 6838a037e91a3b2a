#!/usr/bin/env bash
# A build without tests: RELGRAV_BUILD_TESTS=OFF configures, builds and
# installs the library and the examples with no GoogleTest on the machine's
# search path, and nothing that only serves testing is built.
set -euo pipefail
start=$SECONDS
jobs=$(nproc); (( jobs > 8 )) && jobs=8
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# GTest_DIR and GTEST_ROOT pointing nowhere make a find_package(GTest) fail.
cmake -S . -B build-notests -G Ninja -DCMAKE_BUILD_TYPE=Release -DRELGRAV_BUILD_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DGTEST_ROOT="$tmp/none" | tee "$tmp/configure.log"
cmake --build build-notests -j "$jobs"
for target in relgrav_fuzz_replay fortran_example kernel_accumulation_test; do
  if ninja -C build-notests -t targets all | grep -q "^$target:"; then
    fail "$target is built without tests"
  fi
done
[[ -x build-notests/examples/adjust_network ]] || fail "examples not built"
(( $(ctest --test-dir build-notests -N | sed -n 's/^Total Tests: //p') == 0 )) || fail "tests were configured"
cmake --install build-notests --prefix "$tmp/prefix" >/dev/null
[[ -f $tmp/prefix/include/relgrav/relgrav.h && -f $tmp/prefix/share/doc/relgrav/LICENSE ]] || fail "install incomplete"
echo "== build without tests green in $((SECONDS - start)) s"
