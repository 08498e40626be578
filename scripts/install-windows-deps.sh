#!/usr/bin/env bash
# Installs what the Windows cross build needs on top of install-deps.sh: the mingw-w64 toolchain,
# wine for the tests, the tools that build the dependencies from their Debian source packages, and
# the deb-src entries of the same archive. Idempotent; run as root on Debian 12.
set -euo pipefail

# deb-src beside every deb entry of the archive, in a file of its own.
src_list=/etc/apt/sources.list.d/ostrelld-deb-src.sources
if [ ! -e "$src_list" ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
  apt-get update
fi

exec "$(dirname "$0")/install-deps.sh" \
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 \
  dpkg-dev autoconf automake libtool m4 nasm make
