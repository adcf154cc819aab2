#!/usr/bin/env bash
# Starts the local download service and the dev launcher from its bundle, with the macOS tool
# stand-ins first on PATH. Without a display it runs under a private Xvfb, saves a screenshot of
# the running launcher, prints its path and quits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bundle="$root/build/dev/Meridane Launcher.app"
exe="$bundle/Contents/MacOS/meridane-launcher"
[ -x "$exe" ] || { echo "run-launcher: $exe is missing; build the dev preset first" >&2; exit 1; }

export PATH="$root/tools/macos-shims:$PATH"
service=(tools/download-service/service.sh)

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "${service[@]}" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT INT TERM

base=$("${service[@]}" start)
echo "[run] download service at $base" >&2

if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != "--headless" ]; then
  "$exe" && status=0 || status=$?
  exit "$status"
fi

# Headless: a private X server, one screenshot, then quit.
display=""
for n in $(seq 90 120); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "run-launcher: no free X display" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

WEBKIT_DISABLE_DMABUF_RENDERER=1 "$exe" 2>"$root/build/dev/launcher.log" &
launcher=$!
pids+=("$launcher")

# Wait for the window, then give the page time to load its statuses and the manifest.
for _ in $(seq 1 100); do
  xwininfo -root -tree 2>/dev/null | grep -q '"Meridane Launcher"' && break
  kill -0 "$launcher" 2>/dev/null || { cat "$root/build/dev/launcher.log" >&2; exit 1; }
  sleep 0.1
done
sleep "${MERIDANE_SCREENSHOT_DELAY:-4}"

mkdir -p "$root/build/dev/screenshots"
shot="$root/build/dev/screenshots/launcher-$(date +%Y%m%d-%H%M%S).png"
import -display "$display" -window root "$shot"
echo "$shot"
