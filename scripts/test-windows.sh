#!/usr/bin/env bash
# Runs the Windows test programs of build/win (scripts/build-windows.sh) under wine64, headless,
# then a mesh of Linux nodes and ostrelld.exe (needs root; skipped without). Extra arguments go to
# ctest (e.g. -R actor_test).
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
mkdir -p "$WINEPREFIX"  # the server needs the folder; wineboot fills it
"$wineserver" -p >/dev/null 2>&1
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wine" wineboot --init >/dev/null 2>&1
ctest --test-dir build/win -L windows --timeout 300 --output-on-failure "$@"

# A mixed mesh: two Linux nodes with TUN interfaces talk through ostrelld.exe in the middle. Wine
# opens sockets in its server, so the one above ends first and the node's own starts in the node's
# network namespace.
./scripts/build.sh asan --target ostrelld >/dev/null
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w
status=0
bash tests/tun/mesh_namespaces_test.sh build/asan/ostrelld "$wine" build/win/ostrelld.exe ||
  status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"
