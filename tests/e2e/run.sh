#!/usr/bin/env bash
# End-to-end tests in the launcher's real window. Builds the test flavour (preset e2e, the only
# one that allows automation), starts its own X server, window manager and WebDriver, runs the
# WebDriver suite and the shell's window tests, and stops everything it started on the way out.
# With arguments, runs only those WebDriver test files: tests/e2e/run.sh tests/e2e/app_journeys.test.mjs
set -euo pipefail
cd "$(dirname "$0")/../.."

step() { printf '[e2e] %s\n' "$*" >&2; }

# wait_until, start_xvfb, start_window_manager, start_webdriver
# shellcheck source=tests/e2e/lib/display.sh
source tests/e2e/lib/display.sh

step "building the test flavour"
# The build checks manifests against the local service's development key, as a release checks the
# maker's: the key is made on first use beside the journeys' folder (tests/e2e/lib/world.mjs
# copies it into each journey's service) and only its public half enters the build.
update_key=$(tools/download-service/service.sh public-key --state-dir "$HOME/.cache/meridane-e2e-signing")
cmake --preset e2e -DMERIDANE_UPDATE_KEYS="$update_key" >/dev/null
# meridane-delta: the journeys' service publishes file lists and patch sets with it.
cmake --build --preset e2e -j 2 --target meridane-launcher meridane_shell_tests meridane-delta

# The journeys use the test flavour's fixed service port and applications folder: one suite at a
# time on this machine.
mkdir -p "$HOME/.cache"
exec 8>"$HOME/.cache/meridane-e2e.lock"
flock -w 900 8 || { step "another end-to-end run holds ~/.cache/meridane-e2e.lock"; exit 1; }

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
  tools/download-service/service.sh stop --state-dir "$HOME/.cache/meridane-e2e/service" >/dev/null 2>&1 || true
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

step "starting Xvfb"
start_xvfb
step "starting openbox on $DISPLAY"
start_window_manager
start_webdriver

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
