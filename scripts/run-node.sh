#!/usr/bin/env bash
# Sets up a fresh machine, builds ostrelld and runs it. Without an argument it prints a new key
# pair and address; with a configuration file it runs a node.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh >&2
./scripts/build.sh release --target ostrelld >&2
exec ./build/release/ostrelld "$@"
