#!/usr/bin/env bash
# Starts the local download service and the dev launcher from its bundle, with the macOS tool
# stand-ins first on PATH, and stops the service again when the launcher exits. Without a display
# (or with --headless) it runs under a private Xvfb, saves a screenshot of the running launcher,
# prints its path and quits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build="$root/build/local"
bundle="$build/Meridane Launcher.app"
exe="$bundle/Contents/MacOS/meridane-launcher"
[ -x "$exe" ] || { echo "run-launcher: $exe is missing; build the local preset first (./run.sh)" >&2; exit 1; }

export PATH="$root/tools/macos-shims:$PATH"
service=("$root/tools/download-service/service.sh")
# The dev build's service state (CA, applications folder, logs), as service.sh defaults it.
state=${MERIDANE_DEV_DIR:-$HOME/.local/share/meridane-launcher-dev}

say() { echo "[run] $*" >&2; }

pids=()
stop_service=0
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # A service that was already running belongs to someone else: leave it be.
  if ((stop_service)); then "${service[@]}" stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"${service[@]}" status >/dev/null 2>&1 || stop_service=1
base=$("${service[@]}" start)
say "download service at $base; applications folder $state/Applications"

if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != "--headless" ]; then
  "$exe" && status=0 || status=$?
  exit "$status"
fi

# Headless: a private X server, one screenshot, then quit. Other X servers may run on this
# machine: take a number away from the usual ones and make sure the server that answers is ours.
display="" xvfb=""
for _ in 1 2 3 4 5 6 7 8; do
  n=$((300 + RANDOM % 400))
  if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 1 100); do
    if xdpyinfo -display ":$n" >/dev/null 2>&1; then break; fi
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$xvfb" 2>/dev/null && xdpyinfo -display ":$n" >/dev/null 2>&1; then
    display=":$n"
    pids+=("$xvfb")
    break
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
done
[ -n "$display" ] || { echo "run-launcher: no X server could be started" >&2; exit 1; }
export DISPLAY=$display

log="$build/launcher.log"
access="$state/nginx/access.log"
served_before=$(grep -c 'GET /downloads/version.json' "$access" 2>/dev/null || true)

# Paints the same and saves ~75 MiB per web process.
WEBKIT_DISABLE_DMABUF_RENDERER=1 "$exe" 2>"$log" &
launcher=$!
pids+=("$launcher")

window=""
for _ in $(seq 1 200); do
  window=$(xdotool search --onlyvisible --name '^Meridane Launcher$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  kill -0 "$launcher" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "run-launcher: the launcher's window did not appear" >&2; exit 1; }

# The page asks for the manifest last; once the service has served it, the cards are filled in.
for _ in $(seq 1 200); do
  served=$(grep -c 'GET /downloads/version.json' "$access" 2>/dev/null || true)
  ((${served:-0} > ${served_before:-0})) && break
  sleep 0.1
done
# Software rendering under Xvfb draws the page's blurred background slowly: give the cards'
# entrance time to reach the screen.
sleep "${MERIDANE_SCREENSHOT_DELAY:-5}"

mkdir -p "$build/screenshots"
shot="$build/screenshots/launcher-$(date +%Y%m%d-%H%M%S).png"
import -display "$display" -window "$window" "$shot" 2>/dev/null ||
  import -display "$display" -window root "$shot"
kill -0 "$launcher" 2>/dev/null || { echo "run-launcher: the launcher ended early" >&2; cat "$log" >&2; exit 1; }
echo "$shot"
