#!/usr/bin/env bash
# Builds everything and runs the launcher against the project's own local download service.
set -euo pipefail
cd "$(dirname "$0")"

tools/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc 2>/dev/null || echo 2)"

exec tools/run-launcher.sh "$@"
