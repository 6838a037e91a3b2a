#!/usr/bin/env bash
# The Python sdist builds on its own: it carries the library's sources, a
# wheel built from it (in a venv of Debian's python3, nothing downloaded)
# installs and reports the same release for the package and its library.
set -euo pipefail
start=$SECONDS
bash tools/install-packages.sh tools/packages/*.txt
top=$PWD
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export PIP_DISABLE_PIP_VERSION_CHECK=1
unset RELGRAV_LIBRARY PYTHONPATH

# The package folder as a fresh clone has it, so that no build or egg-info leaks in.
git ls-files -z --cached --others --exclude-standard python | tar --null -T - -cf - | (mkdir -p "$tmp/clone" && cd "$tmp/clone" && tar xf -)
# The library's parts the package builds from, as setup.py lists them.
parts=$(cd python && /usr/bin/python3 -c 'import ast, re; print(" ".join(ast.literal_eval(re.search(r"LIBRARY_SOURCES = (\[.*?\])", open("setup.py").read()).group(1))))')
for part in $parts; do mkdir -p "$tmp/clone/$(dirname "$part")"; cp -r "$part" "$tmp/clone/$part"; done
(cd "$tmp/clone/python" && /usr/bin/python3 setup.py -q sdist -d "$tmp/dist" >"$tmp/sdist.log" 2>&1) \
  || { cat "$tmp/sdist.log"; fail "sdist"; }
sdist=$(ls "$tmp"/dist/relgrav-*.tar.gz)
tar tzf "$sdist" >"$tmp/sdist.txt"
grep -q '/library/lsq/l2invp.cpp$' "$tmp/sdist.txt" || fail "the sdist lacks the library's sources"
grep -q '/relgrav/review/static/review.js$' "$tmp/sdist.txt" || fail "the sdist lacks the review page"
rm -rf "$tmp/clone"

/usr/bin/python3 -m venv --system-site-packages "$tmp/venv"
"$tmp/venv/bin/pip" wheel -q --no-cache-dir --no-index --no-build-isolation --no-deps -w "$tmp/wheels" "$sdist"
wheel=$(ls "$tmp"/wheels/relgrav-*.whl)
[[ $(basename "$wheel") == relgrav-*-py3-none-linux_*.whl ]] || fail "wheel tag: $(basename "$wheel")"
"$tmp/venv/bin/pip" install -q --no-cache-dir --no-index --no-deps "$wheel"
mkdir "$tmp/elsewhere"
version=$(cd "$tmp/elsewhere" && "$tmp/venv/bin/relgrav" --version)
echo "$version"
release=$(sed -n 's/^project(relgrav VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[[ $version == "relgrav $release"$'\n'"library $release: $tmp/venv/"* ]] || fail "--version: $version"
echo "== sdist builds on its own, green in $((SECONDS - start)) s"
