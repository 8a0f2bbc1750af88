#!/usr/bin/env bash
# Builds a release twice and compares the files byte for byte (tools/compare_builds.py names the
# member or section that differs). The second build runs from a copy of the tree in another
# folder, later, under another umask, user name and time zone; both take one
# SOURCE_DATE_EPOCH, as anyone rebuilding a release does.
#
#   scripts/check-reproducible.sh deb [--first-build DIR]
#       the Debian package (scripts/build-deb.sh; the first build in DIR, build-release)
#   scripts/check-reproducible.sh win [--first-build DIR]
#       lumora-desktop.exe of the win32-release preset (first build in DIR, build-win-release)
#       and the installer made from it (scripts/build-win-installer.sh)
#
# LUMORA_REPRO_KEEP=1 keeps the copy and its build (its folder is printed).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"
kind="${1:-}"
shift || true
first=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --first-build) first="$2"; shift 2 ;;
    *) echo "check-reproducible: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$kind" in
  deb) first="${first:-build-release}" ;;
  win) first="${first:-build-win-release}" ;;
  *) echo "check-reproducible: deb or win" >&2; exit 2 ;;
esac
first="$(realpath -m "$first")"

work="$(mktemp -d "${TMPDIR:-/tmp}/lumora-rebuild.XXXXXX")"
[[ "${LUMORA_REPRO_KEEP:-0}" == 1 ]] && echo "check-reproducible: the second build is in $work" ||
  trap 'rm -rf "$work"' EXIT
# The tree as it is (tracked and new files, nothing ignored), with the copy's own file times.
copy="$work/another/folder/lumora-src"
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard |
  tar --null --no-recursion --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$copy" -m -xf -

# build <tree> <build dir>: the release files of one build, printed one per line.
build_deb() {
  local args=()
  for arg in "${launcher[@]}"; do args+=(--cmake-arg "$arg"); done
  (cd "$1" && bash scripts/build-deb.sh --build-dir "$2" "${args[@]}")
}
build_win() {
  local tree="$1" dir="$2" deps native
  deps="${LUMORA_WIN_DEPS:-${LUMORA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora}/win-deps/x86_64-w64-mingw32}"
  native="$dir-native"
  (cd "$tree" &&
    cmake -S . -B "$native" -G Ninja -DLUMORA_BACKEND=none -DLUMORA_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null &&
    ninja -C "$native" -j"${LUMORA_JOBS:-2}" asset_compiler >/dev/null &&
    cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
      -DLUMORA_BACKEND=win32 -DLUMORA_PROFILE=release -DLUMORA_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Release -DLUMORA_ASSET_COMPILER="$native/tools/asset_compiler" \
      -DLUMORA_WIN_DEPS="$deps" ${webview2:+-DLUMORA_WEBVIEW2_DIR="$webview2"} \
      "${launcher[@]}" >/dev/null &&
    ninja -C "$dir" -j"${LUMORA_JOBS:-2}" lumora-desktop >/dev/null &&
    echo "$dir/lumora-desktop.exe" &&
    bash scripts/build-win-installer.sh --exe "$dir/lumora-desktop.exe" \
      --loader "$dir/WebView2Loader.dll" --out "$dir/setup" 2>"$dir/setup.log" ||
      { cat "$dir/setup.log" >&2; false; })
}
# Both builds compile through ccache when it is there, with paths taken relative to each tree
# (CCACHE_BASEDIR below), so the second finds what the first compiled.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
fi
# The WebView2 SDK is fetched once: the lane's build has it (LUMORA_WEBVIEW2_DIR names another).
webview2="${LUMORA_WEBVIEW2_DIR:-}"
[[ -n "$webview2" || ! -f "$repo/build-win/webview2/.version" ]] || webview2="$repo/build-win/webview2"

# One time for both builds, taken before either starts (a commit made meanwhile changes nothing).
epoch="$(bash scripts/source-date-epoch.sh)"
export SOURCE_DATE_EPOCH="$epoch"
started=$SECONDS
CCACHE_BASEDIR="$repo" "build_$kind" "$repo" "$first" >"$work/one" ||
  { echo "check-reproducible: the first build failed" >&2; exit 1; }
mapfile -t one <"$work/one"
[[ "$kind" != win || -n "$webview2" ]] || webview2="$first/webview2"
echo "check-reproducible: first build in $((SECONDS - started)) s (SOURCE_DATE_EPOCH=$epoch)"

# The same build folder name inside the copy: ccache then finds what the first build compiled.
rel="${first#"$repo"/}"
[[ "$rel" != "$first" ]] || rel="$(basename "$first")"
started=$SECONDS
(umask 077 && cd "$copy" &&
  USER=rebuilder LOGNAME=rebuilder TZ=Pacific/Kiritimati \
  CCACHE_BASEDIR="$copy" "build_$kind" "$copy" "$copy/$rel") >"$work/two" ||
  { echo "check-reproducible: the second build failed" >&2; exit 1; }
mapfile -t two <"$work/two"
echo "check-reproducible: second build in $((SECONDS - started)) s, from $copy"

pairs=()
for i in "${!one[@]}"; do pairs+=("${one[$i]}" "${two[$i]}"); done
/usr/bin/python3 tools/compare_builds.py "${pairs[@]}"
