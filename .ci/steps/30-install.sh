#!/usr/bin/env bash
# Installation: install into a temporary prefix, move the installed tree
# elsewhere (it must be relocatable), then build and run a C99 and a C++
# consumer against it, once through find_package and once through pkg-config.
set -euo pipefail
start=$SECONDS
jobs=$(nproc); (( jobs > 8 )) && jobs=8
bash tools/install-packages.sh tools/packages/*.txt
top=$PWD
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake -S . -B build-install -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build-install -j "$jobs" --target relgrav
cmake --install build-install --prefix "$tmp/stage"
mv "$tmp/stage" "$tmp/moved"
prefix=$tmp/moved
echo "== installed tree:"
(cd "$prefix" && find . \( -type f -o -type l \) | sort)

fail() { echo "FAIL: $*" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name 'librelgrav.so.*.*.*' -not -path '*-packages*' | head -1)")
[[ -f $prefix/include/relgrav/relgrav.h ]] || fail "header not installed"
[[ -L $libdir/librelgrav.so && -L $libdir/librelgrav.so.1 ]] || fail "library links missing"
soname=$(readelf -d "$libdir/librelgrav.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == librelgrav.so.1 ]] || fail "SONAME is '$soname'"
[[ -f $libdir/cmake/relgrav/relgravConfigVersion.cmake ]] || fail "no version file"
! grep -rq "$tmp/stage" "$prefix" || fail "installed files name the install prefix"

needs_soname() {
  readelf -d "$1" | grep -q 'NEEDED.*\[librelgrav\.so\.1\]' || fail "$1 does not need librelgrav.so.1"
}

echo "== find_package"
cmake -S packaging/test -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$tmp/cmake"
for consumer in consumer_c consumer_cpp; do
  needs_soname "$tmp/cmake/$consumer"
  "$tmp/cmake/$consumer"
done
if cmake -S packaging/test -B "$tmp/cmake-next" -DCMAKE_PREFIX_PATH="$prefix" \
     -DRELGRAV_WANTED_VERSION=2.0 >"$tmp/next.log" 2>&1; then
  fail "find_package(relgrav 2.0) accepted release 1"
fi

echo "== pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --variable=prefix relgrav) -ef $prefix ]] || fail "pkg-config prefix is not the moved tree"
pkg-config --atleast-version=1.0 relgrav || fail "pkg-config version"
rpath=-Wl,-rpath,$(pkg-config --variable=libdir relgrav)
cc -std=c99 -pedantic -Werror -Wall -Wextra $(pkg-config --cflags relgrav) \
  packaging/test/consumer.c -o "$tmp/pc_consumer_c" $(pkg-config --libs relgrav) -lm "$rpath"
c++ -std=c++17 -pedantic -Werror -Wall -Wextra $(pkg-config --cflags relgrav) \
  packaging/test/consumer.cpp -o "$tmp/pc_consumer_cpp" $(pkg-config --libs relgrav) "$rpath"
for consumer in pc_consumer_c pc_consumer_cpp; do
  needs_soname "$tmp/$consumer"
  "$tmp/$consumer"
done
echo "== Fortran host from the installed module source"
fortran_module=$prefix/share/relgrav/fortran/relgrav.f90
[[ -f $fortran_module ]] || fail "Fortran module source not installed"
(cd "$tmp" && gfortran -std=f2018 -Wall "$fortran_module" "$top/bindings/fortran/example.f90" \
   -o fortran_example $(pkg-config --libs relgrav) "$rpath")
"$tmp/fortran_example" | tee "$tmp/fortran.out" | tail -1
grep -qx "all figures as expected" "$tmp/fortran.out" || fail "Fortran example"
echo "== install suite green in $((SECONDS - start)) s"
