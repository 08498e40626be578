#!/usr/bin/env bash
# Runs the Windows test programs of build/win (scripts/build-windows.sh) under wine64, headless.
# Extra arguments go to ctest (e.g. -R actor_test).
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$PWD/build/win/wine}"
# No Mono or Gecko installers: console programs need neither, and there is no display to ask on.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# One server and one set of wine's own services for the whole run, started here with their output
# away from ctest's pipes: a test that started them would leave them holding its output open, and
# ctest would wait for them forever.
"$wineserver" -p >/dev/null 2>&1
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" wineboot --init >/dev/null 2>&1
ctest --test-dir build/win -L windows --timeout 300 --output-on-failure "$@"
