#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzers and the benchmarks need.
# Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang clang-format libclang-rt-14-dev
  libboost1.81-dev libsodium-dev libssl-dev openssl libyaml-cpp-dev libfmt-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libisal-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iperf3 iputils-ping python3
  microsocks dante-server
  python3-websockets nginx-light tinyproxy
  kcptun socat
)
# Further packages from the arguments (install-windows-deps.sh adds its own).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
