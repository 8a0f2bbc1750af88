#!/usr/bin/env bash
# Builds the dev profile and runs Lumora Desktop against the local stand-in service.
#   With a display ($DISPLAY set): the app opens there; closing it stops the stand-in.
#   Without one: runs headless under Xvfb, waits for the sign-in page, saves a screenshot of the
#   main window to artifacts/ and prints its path, then stops everything.
# The build is optimised (RelWithDebInfo); `scripts/run.sh --debug` builds and runs a Debug one.
set -euo pipefail

build_type=RelWithDebInfo
case "${1:-}" in
  --debug) build_type=Debug ;;
  "") ;;
  *) echo "usage: scripts/run.sh [--debug]" >&2; exit 2 ;;
esac

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"
build="${LUMORA_BUILD_DIR:-build}"
mkdir -p artifacts

bash scripts/install-deps.sh
bash standin/make_cert.sh
cmake -S . -B "$build" -G Ninja -DLUMORA_PROFILE=dev -DLUMORA_BACKEND=gtk \
  -DCMAKE_BUILD_TYPE="$build_type" \
  >artifacts/configure.log 2>&1 || { cat artifacts/configure.log; exit 1; }
ninja -C "$build" -j"$(nproc 2>/dev/null || echo 2)" lumora-desktop

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
port="$(setting LUMORA_DEV_STANDIN_PORT)"
proxy_port="$(setting LUMORA_DEV_PROXY_PORT)"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "stand-in: already listening on 127.0.0.1:$port, using it"
else
  /usr/bin/python3 standin/server.py --port "$port" --proxy-port "$proxy_port" \
    >>artifacts/standin.log 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  echo "stand-in: https://app.lumora.test via 127.0.0.1:$port (log: artifacts/standin.log)"
fi

if [[ -n "${DISPLAY:-}" ]]; then
  "$build/lumora-desktop"
  exit $?
fi

# --- headless -------------------------------------------------------------------------------------
runtime="$(mktemp -d /tmp/lumora-run.XXXXXX)"
chmod 700 "$runtime"
pids_rm() { rm -rf "$runtime"; }
trap 'cleanup; pids_rm' EXIT

exec 4>"$runtime/display"
Xvfb -displayfd 4 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$runtime/xvfb.log" 2>&1 &
pids+=($!)
exec 4>&-
for _ in $(seq 100); do [[ -s "$runtime/display" ]] && break; sleep 0.1; done
[[ -s "$runtime/display" ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$runtime/display")"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$runtime}"
export NO_AT_BRIDGE=1
export LUMORA_DEV_CONTROL="$runtime/control.sock"

"$build/lumora-desktop" 2>"$runtime/shell.log" &
app=$!
pids=("$app" "${pids[@]}")

shot="$repo/artifacts/main-window-$(date +%Y%m%d-%H%M%S).png"
if /usr/bin/python3 scripts/headless_shot.py "$LUMORA_DEV_CONTROL" "$shot"; then
  echo "screenshot: $shot"
else
  echo "the headless run failed; shell output:" >&2
  tail -n 40 "$runtime/shell.log" >&2
  exit 1
fi
