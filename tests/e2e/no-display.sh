#!/usr/bin/env bash
# Without a display the launcher cannot build its window: it must say so on one fatal line and
# end with a non-zero status, promptly.
set -uo pipefail
launcher=${1:?usage: no-display.sh LAUNCHER}
err=$(mktemp)
trap 'rm -f "$err"' EXIT

env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$launcher" 2>"$err" >/dev/null
status=$?
if [ "$status" -eq 0 ] || [ "$status" -eq 124 ]; then
  echo "expected a prompt non-zero exit, got status $status" >&2
  cat "$err" >&2
  exit 1
fi
expected="Erreur fatale: impossible de lancer l'application: "
if ! grep -q "^$expected" "$err"; then
  echo "missing the fatal line; standard error was:" >&2
  cat "$err" >&2
  exit 1
fi
echo "exit status $status: $(grep "^$expected" "$err")"
