#!/usr/bin/env bash
# Runs a cross-built Windows program under wine for ctest and the scripts: a private wine prefix
# (made once, under the build tree or $LUMORA_WINEPREFIX) with HOME in a scratch folder, no
# debugger (a crash must end the program with a failure, not wait in winedbg), quiet.
# `scripts/wine-run.sh --server-up` starts the prefix's wineserver and keeps it running for the
# whole lane, so each test does not pay wine's start-up; `--server-down` ends it.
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
case "${1:-}" in
  --server-up) exec "$server" -p ;;
  --server-down) exec "$server" -k ;;
esac
exec "$wine" "$@"
