#!/usr/bin/env bash
# End-to-end tests in the launcher's real window. Builds the test flavour (preset e2e, the only
# one that allows automation), starts its own X server, window manager and WebDriver, runs the
# WebDriver suite and the shell's window tests, and stops everything it started on the way out.
# With arguments, runs only those WebDriver test files: tests/e2e/run.sh tests/e2e/app_journeys.test.mjs
set -euo pipefail
cd "$(dirname "$0")/../.."

step() { printf '[e2e] %s\n' "$*" >&2; }

# wait_until SECONDS WHAT COMMAND...: polls until COMMAND succeeds.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      step "timed out after ${limit}s waiting for $what"
      return 1
    fi
    sleep 0.1
  done
}

step "building the test flavour"
cmake --preset e2e >/dev/null
cmake --build --preset e2e -j 2 --target meridane-launcher meridane_shell_tests

# The journeys use the test flavour's fixed service port and applications folder: one suite at a
# time on this machine.
exec 8>/tmp/meridane-e2e.lock
flock -w 900 8 || { step "another end-to-end run holds /tmp/meridane-e2e.lock"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  # A suite cut short leaves launchers (whose pids it recorded) and the journeys' service.
  local recorded pid
  for recorded in "$work"/node-tmp/meridane-e2e-*/pid; do
    [ -f "$recorded" ] || continue
    pid=$(<"$recorded")
    if [ ! -f "${recorded%/pid}/exit-status" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  tools/download-service/service.sh stop --state-dir /tmp/meridane-e2e/service >/dev/null 2>&1 || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
  # Children that inherited the lock's descriptor share it: release it for all of them.
  flock -u 8 2>/dev/null || true
  exit "$status"
}
trap cleanup EXIT INT TERM

# Other jobs on this machine run X servers too: take a display number well away from the usual
# ones, and make sure the server that answers is ours.
start_xvfb() {
  local attempt n pid
  for attempt in 1 2 3 4 5 6 7 8; do
    n=$((200 + RANDOM % 500))
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp 2>"$work/xvfb.log" &
    pid=$!
    if wait_until 15 "the X server on :$n" xdpyinfo -display ":$n" && sleep 0.2 &&
      kill -0 "$pid" 2>/dev/null; then
      pids+=("$pid")
      export DISPLAY=":$n"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  step "no X server could be started"
  cat "$work/xvfb.log" >&2
  return 1
}

step "starting Xvfb"
start_xvfb

step "starting openbox on $DISPLAY"
openbox --config-file tests/e2e/lib/openbox-rc.xml 2>"$work/openbox.log" &
pids+=($!)
wait_until 15 "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
  { cat "$work/openbox.log" "$work/xvfb.log" >&2; exit 1; }

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
step "starting WebKitWebDriver on port $port"
WebKitWebDriver --port="$port" --host=127.0.0.1 >"$work/webdriver.log" 2>&1 &
pids+=($!)
wait_until 15 "WebDriver" curl -sf -m 2 "http://127.0.0.1:$port/status"

export E2E_WEBDRIVER_URL="http://127.0.0.1:$port"
export E2E_LAUNCHER="$PWD/build/e2e/Meridane Launcher.app/Contents/MacOS/meridane-launcher"
export E2E_SCREENSHOTS="$PWD/build/e2e/screenshots"
# Paints the same and saves ~75 MiB per web process.
export WEBKIT_DISABLE_DMABUF_RENDERER=1

failed=0
step "WebDriver suite"
mkdir "$work/node-tmp"
started=$SECONDS
files=("$@")
((${#files[@]})) || files=(tests/e2e/*.test.mjs)
TMPDIR="$work/node-tmp" timeout 900 node --test --test-concurrency=1 --test-timeout=180000 "${files[@]}" || failed=1
step "WebDriver suite took $((SECONDS - started)) s"

if (($# == 0)); then
  step "shell window tests"
  timeout 600 ctest --test-dir build/e2e -L e2e --output-on-failure || failed=1
fi

if ((failed)); then
  step "failed; launcher and driver output follows"
  tail -n 40 "$work/webdriver.log" >&2 || true
  exit 1
fi
step "screenshots in build/e2e/screenshots"
