#!/usr/bin/env bash
# The Windows build on a Debian 12 machine, from nothing: packages, the cross-built libraries,
# the build-machine asset compiler, then the x86_64 Windows build (cmake preset win32, build-win/).
#
#   bash scripts/build-win.sh [--test]
#
# --test also runs the wine lane: every unit test and the Win32 piece tests under wine (Xvfb for
# a display), then the installer's test and the shell itself run with the stand-in WebView2
# runtime (tests/win32/webview2_standin), and the release program and installer built twice and
# compared (scripts/check-reproducible.sh win); reports go to artifacts/win-unit.xml and
# artifacts/win-installer.xml.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"
run_tests=0
[[ "${1:-}" == "--test" ]] && run_tests=1
launcher=()
if command -v ccache >/dev/null; then
  # Paths relative to the tree, so another clone on this machine hits the same entries.
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
  export CCACHE_BASEDIR="$repo" CCACHE_NOHASHDIR=1
  # Precompiled headers (LUMORA_PCH) can be cached only with these (ccache's manual).
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The cross-built libraries live in the user's cache, outside the tree (scripts/win-deps.sh).
deps="${LUMORA_WIN_DEPS:-${LUMORA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora}/win-deps/x86_64-w64-mingw32}"

bash scripts/install-deps.sh
bash scripts/win-deps.sh "$deps"
cmake --preset native-tools "${launcher[@]}" >/dev/null
cmake --build --preset native-tools
cmake --preset win32 "${launcher[@]}" -DLUMORA_WIN_DEPS="$deps" >/dev/null
# Test discovery runs each test program under wine as it links: make the wine prefix and keep a
# wineserver up first, so no link waits for wine's first start.
scripts/wine-run.sh --server-up
# A failed build must not leave that wineserver and its services running.
trap 'scripts/wine-run.sh --server-down >/dev/null 2>&1 || true' EXIT
cmake --build --preset win32
scripts/wine-run.sh --server-down || true
trap - EXIT
[[ $run_tests -eq 1 ]] || exit 0

mkdir -p artifacts
# The shell itself is what the lane installs and starts; the build above made it.
exe="${LUMORA_WIN_EXE:-$repo/build-win/lumora-desktop.exe}"
export LUMORA_WIN_DESKTOP_EXE="$exe"
# Under one private display: a wineserver (with wine's desktop and services) started on it and
# kept for the whole lane, so no test pays wine's start-up and every test sees the same screens.
LUMORA_WIN_EXE="$exe" xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  scripts/wine-run.sh --server-down >/dev/null 2>&1 || true
  scripts/wine-run.sh --server-up
  status=0
  ctest --preset win32 --no-tests=error --output-junit "$PWD/artifacts/win-unit.xml" || status=1
  /usr/bin/python3 -m pytest tests/win32/test_installer.py tests/win32/test_exe.py \
    tests/win32/test_webview2_standin.py tests/win32/test_reproducible.py -q -p no:cacheprovider \
    --junitxml="$PWD/artifacts/win-installer.xml" || status=1
  scripts/wine-run.sh --server-down
  exit $status'
