#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs the whole test suite. Optional argument: the preset
# (asan, AddressSanitizer+UBSan, by default; debug for a plain build, tsan for ThreadSanitizer); a
# second argument limits the run to tests matching that regular expression.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
filter="${2:-}"
./scripts/install-deps.sh
./scripts/build.sh "$preset"
args=(--test-dir "build/$preset" --output-on-failure -j "$(nproc)")
[ -n "$filter" ] && args+=(-R "$filter")
ctest "${args[@]}"
