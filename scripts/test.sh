#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs the whole test suite. Optional argument: the preset
# (debug by default; asan for AddressSanitizer+UBSan, tsan for ThreadSanitizer); with tsan, a
# second argument limits the run to tests matching that regular expression.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
filter="${2:-}"
./scripts/install-deps.sh
./scripts/build.sh "$preset"
args=(--test-dir "build/$preset" --output-on-failure -j "$(nproc)")
[ -n "$filter" ] && args+=(-R "$filter")
ctest "${args[@]}"
