#!/usr/bin/env bash
# Makes the bundle icons in icons/ from dist/logo.png. Run by hand when the logo changes; the
# results are committed. Needs ImageMagick (convert) and icnsutils (png2icns).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
logo=dist/logo.png
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

resize() { convert "$logo" -filter Lanczos -resize "$1x$1" -strip "PNG32:$2"; }

resize 32 icons/32x32.png
resize 128 icons/128x128.png
resize 256 icons/128x128@2x.png
for s in 16 24 32 48 64 256; do resize "$s" "$tmp/$s.png"; done
convert "$tmp"/16.png "$tmp"/24.png "$tmp"/32.png "$tmp"/48.png "$tmp"/64.png "$tmp"/256.png icons/icon.ico
for s in 16 32 128 256 512; do resize "$s" "$tmp/icns-$s.png"; done
png2icns icons/icon.icns "$tmp"/icns-{16,32,128,256,512}.png >/dev/null
