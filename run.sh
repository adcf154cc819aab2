#!/usr/bin/env bash
# Builds the launcher and runs it against the project's own local download service.
set -euo pipefail
cd "$(dirname "$0")"

tools/deps.sh
# Its own build, not the dev one: this launcher checks the manifest's signature against the local
# service's development key (made on first use; only its public half enters the build), which the
# tests' in-process servers do not sign with.
cmake --preset local -DMERIDANE_UPDATE_KEYS="$(tools/download-service/service.sh public-key)" >/dev/null
# meridane-delta makes the file lists and patch sets the service publishes beside each app version.
cmake --build --preset local -j "$(nproc 2>/dev/null || echo 2)" --target meridane-launcher meridane-delta

exec tools/run-launcher.sh "$@"
