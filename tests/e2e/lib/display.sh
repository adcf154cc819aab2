# shellcheck shell=bash disable=SC2154 # work and pids belong to the caller
# Sourced by tests/e2e/run.sh and bench/window/run.sh: an X server, a window manager and a
# WebKitWebDriver of the caller's own. The caller provides `step` (progress lines), `$work` (a
# folder for the logs) and an array `pids`, whose processes its exit trap stops. Children never
# keep descriptor 8, where the callers hold ~/.cache/meridane-e2e.lock.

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

# Other jobs on this machine run X servers too: take a display number well away from the usual
# ones, and make sure the server that answers is ours. Exports DISPLAY.
start_xvfb() {
  local n pid
  for _ in 1 2 3 4 5 6 7 8; do
    n=$((200 + RANDOM % 500))
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp 2>"$work/xvfb.log" 8>&- &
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

# Openbox with the tests' settings, on $DISPLAY. The path is absolute: openbox reads a relative
# one from elsewhere, silently falls back to its defaults, and the tests' keys then do nothing.
start_window_manager() {
  openbox --config-file "$PWD/tests/e2e/lib/openbox-rc.xml" 2>"$work/openbox.log" 8>&- &
  pids+=($!)
  wait_until 15 "the window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
    { cat "$work/openbox.log" "$work/xvfb.log" >&2; return 1; }
}

# WebKitWebDriver on a free local port. Exports E2E_WEBDRIVER_URL.
start_webdriver() {
  local port
  port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
  step "starting WebKitWebDriver on port $port"
  WebKitWebDriver --port="$port" --host=127.0.0.1 >"$work/webdriver.log" 2>&1 8>&- &
  pids+=($!)
  wait_until 15 "WebDriver" curl -sf -m 2 "http://127.0.0.1:$port/status" ||
    { cat "$work/webdriver.log" >&2; return 1; }
  export E2E_WEBDRIVER_URL="http://127.0.0.1:$port"
}
