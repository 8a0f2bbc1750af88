#!/usr/bin/env bash
# Runs a cross-built Windows program under wine for ctest and the scripts: a private wine prefix
# (made once, under the build tree or $LUMORA_WINEPREFIX) with HOME in a scratch folder, no
# debugger (a crash must end the program with a failure, not wait in winedbg), quiet.
# `scripts/wine-run.sh --server-up` starts the prefix's wineserver and keeps it running for the
# whole lane, so each test does not pay wine's start-up; `--server-down` ends it. Without it, a
# server started here stays up 30 s after its last program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# A freshly made prefix is kept outside the tree, keyed by wine's version and this script, so a
# new build folder or clone copies one (seconds) instead of booting wine for it (half a minute).
prefix_cache="${LUMORA_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora}/wine-prefix"
export WINEPREFIX="${LUMORA_WINEPREFIX:-$root/build-win/wine}"
export HOME="${WINEPREFIX%/*}/wine-home"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEARCH=win64
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$HOME"
# new_prefix <dir>: boots wine into an empty prefix.
new_prefix() {
  mkdir -p "$1"
  WINEPREFIX="$1" "$wine" wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX="$1" "$server" -w
}
# The prefix's user folders (Desktop, Documents...) are links into the $HOME it was made with:
# relink_home <prefix> <that home> points a copy's at this $HOME.
relink_home() {
  local link
  while IFS= read -r -d '' link; do
    [[ "$(readlink "$link")" == "$2"* ]] || continue
    ln -sfn "$HOME$(readlink "$link" | cut -c$((${#2} + 1))-)" "$link"
  done < <(find "$1/drive_c/users" -type l -print0)
}
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  key="$("$wine" --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' _)-$(sha256sum "$0" | cut -c1-12)"
  cached="$prefix_cache/$key"
  if mkdir -p "$prefix_cache" 2>/dev/null && exec 9>"$prefix_cache/.lock" && flock 9; then
    if [[ ! -f "$cached/prefix/system.reg" ]]; then
      rm -rf "$cached.new"
      mkdir -p "$cached.new/home"
      HOME="$cached.new/home" new_prefix "$cached.new/prefix"
      # Its links keep pointing at "$cached.new/home": relink_home below looks for that.
      [[ -f "$cached.new/prefix/system.reg" ]] && rm -rf "$cached" && mv "$cached.new" "$cached"
    fi
    flock -u 9
  fi
  if [[ -f "$cached/prefix/system.reg" ]]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "${WINEPREFIX%/*}"
    cp -a "$cached/prefix" "$WINEPREFIX"
    relink_home "$WINEPREFIX" "$cached.new/home"
  else
    new_prefix "$WINEPREFIX"
  fi
fi
# Wine's own services start with the first program and keep its output open (a test's pipe would
# then never close). So whoever starts the wineserver also starts the services, away from any
# pipe. wineserver refuses to start a second time, which says whether one is up already.
server_up() {
  if "$server" -p"${1:-}" 2>/dev/null; then
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
  fi
}
case "${1:-}" in
  --server-up) server_up; exit 0 ;;  # for good, until --server-down
  --server-down) exec "$server" -k ;;
esac
server_up 30

exec "$wine" "$@"
