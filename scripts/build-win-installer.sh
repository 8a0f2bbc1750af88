#!/usr/bin/env bash
# Builds the Windows installer Lumora_<version>_x64-setup.exe with makensis.
#
#   scripts/build-win-installer.sh --exe lumora-desktop.exe [--loader WebView2Loader.dll]
#                                  [--out DIR] [--version X.Y.Z]
#
# The version defaults to the project's (CMakeLists.txt); the application identifier is the
# release profile's. Prints the installer's path.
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
mkdir -p "$out"
setup="$(cd "$out" && pwd)/Lumora_${version}_x64-setup.exe"
args=(-V2 -INPUTCHARSET UTF8 "-DVERSION=$version" "-DAPP_ID=$app_id" "-DEXE=$(realpath "$exe")"
      "-DICON=$PWD/icons/icon.ico" "-DOUTFILE=$setup")
[[ -z "$loader" ]] || args+=("-DLOADER=$(realpath "$loader")")
makensis "${args[@]}" packaging/windows/installer.nsi >&2
echo "$setup"
