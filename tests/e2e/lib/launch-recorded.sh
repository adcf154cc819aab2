#!/usr/bin/env bash
# Runs the launcher for WebDriver and records what the driver does not tell: the launcher's pid
# and how it ended, and a copy of its log lines (STATE_DIR/stderr.log) for tests that wait on one.
# Usage (as the driver's browser binary): launch-recorded.sh STATE_DIR LAUNCHER
state=${1:?state folder}
launcher=${2:?launcher}
shift 2
"$launcher" "$@" 2> >(tee -a "$state/stderr.log" >&2) &
child=$!
echo "$child" >"$state/pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
status=0
while kill -0 "$child" 2>/dev/null; do
  wait "$child"
  status=$?
done
echo "$status" >"$state/exit-status.partial" && mv "$state/exit-status.partial" "$state/exit-status"
exit "$status"
