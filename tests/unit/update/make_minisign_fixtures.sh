#!/usr/bin/env bash
# For a cross build whose tests run where the minisign tool is not (wine): the keys and the
# signatures minisign_test.cpp asks for, made on the build machine into $1.
# Names: <key>.pub/.key and <file>.<key>.<prehashed|legacy>.minisig (Windows names ignore case).
set -euo pipefail
dir="$1"
rm -rf "$dir" && mkdir -p "$dir"
for k in release other; do minisign -G -W -p "$dir/$k.pub" -s "$dir/$k.key" >/dev/null; done
printf '!<arch>\nthe package bytes\n' >"$dir/file"
: >"$dir/empty"
sign() {  # file key legacy
  local kind=prehashed
  [[ -z "$3" ]] || kind=legacy
  minisign -S ${3:+-l} -s "$dir/$2.key" -m "$dir/$1" -x "$dir/$1.$2.$kind.minisig" \
    -t 'lumora-desktop 1.4.0' >/dev/null
}
sign file release ""
sign file release 1
sign file other ""
sign empty release ""
