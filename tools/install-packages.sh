#!/usr/bin/env bash
# Installs the Debian packages named in the given list files that are not yet
# installed.  Does nothing when all are present; needs root (or sudo) otherwise.
# A name of the form package:arch (e.g. wine32:i386) enables that foreign
# architecture first.
set -euo pipefail
wanted=()
for list in "$@"; do
  while read -r name _; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    wanted+=("$name")
  done < "$list"
done
missing=()
for name in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$name")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "installing: ${missing[*]}" >&2
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
native=$(dpkg --print-architecture)
for name in "${missing[@]}"; do
  [[ "$name" == *:* ]] || continue
  arch=${name##*:}
  [[ "$arch" == "$native" || "$arch" == all ]] && continue
  dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
done
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
