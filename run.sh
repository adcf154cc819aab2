#!/usr/bin/env bash
# Builds everything and runs the launcher against the project's own local download service.
set -euo pipefail
cd "$(dirname "$0")"

tools/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc 2>/dev/null || echo 2)"

if [ -x build/dev/meridane-launcher ] || [ -d "build/dev/Meridane Launcher.app" ]; then
  exec tools/run-launcher.sh "$@"
fi
# Until the window exists, show what the native side answers.
for c in get_platform get_current_version; do build/dev/meridane-invoke "$c"; done
for app in torvane brisnel quilmet; do
  build/dev/meridane-invoke get_app_status "{\"appId\":\"$app\"}"
done
