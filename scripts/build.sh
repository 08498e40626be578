#!/usr/bin/env bash
# Configures and builds one preset (release, debug, asan, tsan, fuzz); extra arguments go to the
# build tool (e.g. --target ostrelld).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" "$@"
