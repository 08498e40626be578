#!/usr/bin/env bash
# Sets up a fresh machine, builds ostrelld and runs a node.
#
#   run-node.sh              runs the node of ./ostrelld.yaml, writing that file first if it does
#                            not exist: a fresh key, a fresh network password (printed once, for
#                            the operator to give to the other nodes), a TCP listener on port
#                            9001, and the TUN interface where this machine allows one
#   run-node.sh config.yaml  runs the node of that file
#
# `build/release/ostrelld` without arguments prints a new key pair and its address.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh >&2
./scripts/build.sh release --target ostrelld >&2
binary=./build/release/ostrelld

if [ "$#" -gt 0 ]; then
  exec "$binary" "$@"
fi

config=ostrelld.yaml
if [ ! -e "$config" ]; then
  key=$("$binary" | sed -n 's/.* Private key: //p')
  [ -n "$key" ] || { echo "run-node.sh: could not generate a key" >&2; exit 1; }
  # 24 random bytes in Base64: 32 printable characters, the length the network password must have.
  password=$(head -c 24 /dev/urandom | base64)
  disable_tun=false
  if [ ! -c /dev/net/tun ] || [ "$(id -u)" -ne 0 ]; then
    disable_tun=true
    echo "run-node.sh: no TUN device here (needs /dev/net/tun and root); the node runs without one" >&2
  fi
  umask 077
  cat >"$config" <<EOF
privateKey: !!binary $key
pswd: "$password"
listeners:
  - tcp://[::]:9001
peers: []
disableTUN: $disable_tun
EOF
  echo "run-node.sh: wrote $config (keep it private: it holds the node's key)." >&2
  echo "run-node.sh: network password, to give to every node that should join: $password" >&2
fi
exec "$binary" "$config"
