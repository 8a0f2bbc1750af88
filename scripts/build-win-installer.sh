#!/usr/bin/env bash
# Builds the Windows installer Lumora_<version>_x64-setup.exe with makensis.
#
#   scripts/build-win-installer.sh --exe lumora-desktop.exe [--loader WebView2Loader.dll]
#                                  [--out DIR] [--version X.Y.Z]
#
# The version defaults to the project's (CMakeLists.txt); the application identifier is the
# release profile's. Prints the installer's path.
#
# With the Authenticode settings (scripts/authenticode-sign.sh: LUMORA_AUTHENTICODE_CERT and
# LUMORA_AUTHENTICODE_KEY) the program, the uninstaller the installer writes and the installer
# are signed (LUMORA_AUTHENTICODE_SIGNATURES instead attaches a release's signatures). The
# program and uninstaller as packed, and the signatures, are left in Lumora_<version>_x64-files/.
# The same inputs make the same installer: the packed files carry SOURCE_DATE_EPOCH as their time.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exe="" loader="" out="build-win" version=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --exe) exe="$2"; shift 2 ;;
    --loader) loader="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    *) echo "build-win-installer: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -f "$exe" ]] || { echo "build-win-installer: --exe must name the program to ship" >&2; exit 2; }
[[ -z "$loader" || -f "$loader" ]] || { echo "build-win-installer: no loader at $loader" >&2; exit 2; }
version="${version:-$(sed -n 's/^project(lumora_desktop VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)}"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
  echo "build-win-installer: the installer's version must be X.Y.Z, not '$version'" >&2; exit 2; }
domain="$(sed -n 's/^set(LUMORA_SERVICE_DOMAIN "\([^"]*\)".*/\1/p' cmake/release.cmake)"
app_id="$(tr '.' '\n' <<<"$domain" | tac | paste -sd.).desktop"
export SOURCE_DATE_EPOCH="$(bash scripts/source-date-epoch.sh)"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
setup="$out/Lumora_${version}_x64-setup.exe"
files="$out/Lumora_${version}_x64-files"
rm -rf "$files"
mkdir -p "$files"
# NSIS keeps each packed file's time: the copies carry the build's.
stage="$files/lumora-desktop.exe"
cp "$exe" "$stage"
# Each program is first laid out as signing leaves it (8-byte length, PE checksum), so that
# removing a signature gives back exactly what an unsigned build makes.
normalize=(/usr/bin/python3 "$PWD/tools/pe_checksum.py")
"${normalize[@]}" "$stage"
bash scripts/authenticode-sign.sh "$stage" program
packed=("$stage")
args=(-V2 -INPUTCHARSET UTF8 "-DVERSION=$version" "-DAPP_ID=$app_id" "-DEXE=$stage"
      "-DICON=$PWD/icons/icon.ico" "-DOUTFILE=$setup")
if [[ -n "$loader" ]]; then
  cp "$loader" "$files/WebView2Loader.dll"
  packed+=("$files/WebView2Loader.dll")
  args+=("-DLOADER=$files/WebView2Loader.dll")
fi
touch -d "@$SOURCE_DATE_EPOCH" "${packed[@]}"
# makensis hands the uninstaller it writes to this command before packing it (NSIS 3.08).
args+=("-DUNINSTALLER_DONE=${normalize[*]} \"%1\" && bash \"$PWD/scripts/authenticode-sign.sh\" \"%1\" uninstaller && cp \"%1\" \"$files/uninstall.exe\"")
makensis "${args[@]}" packaging/windows/installer.nsi >&2
"${normalize[@]}" "$setup"
bash scripts/authenticode-sign.sh "$setup" setup
chmod 644 "$files/uninstall.exe"
touch -d "@$SOURCE_DATE_EPOCH" "$setup" "$files/uninstall.exe"
# The signatures, published with the release, let anyone rebuild the signed files without the key.
if [[ -n "${LUMORA_AUTHENTICODE_CERT:-}${LUMORA_AUTHENTICODE_SIGNATURES:-}" ]]; then
  for role in program:lumora-desktop.exe uninstaller:uninstall.exe setup:../"${setup##*/}"; do
    osslsigncode extract-signature -in "$files/${role#*:}" -out "$files/${role%%:*}.p7" >/dev/null
  done
fi
echo "$setup"
