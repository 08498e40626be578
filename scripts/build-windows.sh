#!/usr/bin/env bash
# Cross-builds ostrelld.exe and the test programs for Windows into build/win: first the
# dependencies (built once per machine, see build-windows-deps.sh), then the `windows` preset.
# Extra arguments go to the build tool (e.g. --target actor_test).
set -euo pipefail
cd "$(dirname "$0")/.."
deps="$(./scripts/build-windows-deps.sh | tail -n 1)"
cmake --preset windows -DOSTRELLD_WINDOWS_DEPS="$deps" >/dev/null
nice -n 19 cmake --build --preset windows -j "$(nproc)" "$@"
