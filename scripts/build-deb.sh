#!/usr/bin/env bash
# Builds the Debian package of this tree: configure, build, cpack. Prints the .deb's path.
#
#   scripts/build-deb.sh --build-dir DIR [--profile release|dev] [--cmake-arg ARG]...
#
# Two runs of one commit make the same bytes: cmake/reproducible.cmake, and CPack, which writes
# the members in name order, owned by root, with SOURCE_DATE_EPOCH as their time, and the modes
# of the files it stages, made here under the usual umask.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
profile=release build_dir="" cmake_args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --profile) profile="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --cmake-arg) cmake_args+=("$2"); shift 2 ;;
    *) echo "build-deb: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n "$build_dir" ]] || { echo "build-deb: --build-dir names the build folder" >&2; exit 2; }
cmake -S . -B "$build_dir" -G Ninja -DLUMORA_PROFILE="$profile" -DLUMORA_BACKEND=gtk \
  -DLUMORA_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr "${cmake_args[@]}" >/dev/null
ninja -C "$build_dir" -j"${LUMORA_JOBS:-2}" >/dev/null
epoch="$(sed -n 's/^LUMORA_SOURCE_DATE_EPOCH:INTERNAL=//p' "$build_dir/CMakeCache.txt")"
rm -f "$build_dir"/lumora-desktop_*.deb
(cd "$build_dir" && umask 022 && SOURCE_DATE_EPOCH="$epoch" cpack -G DEB >/dev/null)
ls "$build_dir"/lumora-desktop_*.deb
