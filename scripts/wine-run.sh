#!/usr/bin/env bash
# Runs a cross-built Windows program under wine for ctest and the scripts: a private wine prefix
# (made once, under the build tree or $LUMORA_WINEPREFIX) with HOME in a scratch folder, no
# debugger (a crash must end the program with a failure, not wait in winedbg), quiet.
# `scripts/wine-run.sh --server-up` starts the prefix's wineserver and keeps it running for the
# whole lane, so each test does not pay wine's start-up; `--server-down` ends it. Without it, a
# server started here stays up 30 s after its last program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${LUMORA_WINEPREFIX:-$root/build-win/wine}"
export HOME="${WINEPREFIX%/*}/wine-home"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEARCH=win64
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
mkdir -p "$HOME"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$server" -w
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
