#!/usr/bin/env bash
# Memory of idle nodes: the peak RSS of a node alone, and of a hub with N linked peers (each peer a
# process of its own, all on loopback, without TUN).
#
#   bench/idle_memory.sh [ostrelld binary] [peers]     (defaults: build/release/ostrelld, 100)
set -euo pipefail
binary=$(realpath "${1:-build/release/ostrelld}")
peers=${2:-100}
work=$(mktemp -d /tmp/ostrelld-idle.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

password=0123456789abcdef0123456789abcdef
config() {  # name listener peer
  local key
  key=$("$binary" | sed -n 's/.* Private key: //p')
  {
    echo "privateKey: !!binary $key"
    echo "pswd: \"$password\""
    if [ -n "$2" ]; then echo "listeners: [$2]"; else echo "listeners: []"; fi
    if [ -n "$3" ]; then echo "peers: [$3]"; else echo "peers: []"; fi
    echo "disableTUN: true"
  } >"$work/$1.yaml"
}
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

config alone "" ""
"$binary" "$work/alone.yaml" >"$work/alone.log" 2>&1 &
alone=$!
pids+=("$alone")

port=$((20000 + RANDOM % 20000))
config hub "tcp://127.0.0.1:$port" ""
"$binary" "$work/hub.yaml" >"$work/hub.log" 2>&1 &
hub=$!
pids+=("$hub")
for i in $(seq "$peers"); do
  config "peer$i" "" "tcp://127.0.0.1:$port"
  "$binary" "$work/peer$i.yaml" >"$work/peer$i.log" 2>&1 &
  pids+=("$!")
done

for _ in $(seq 600); do
  linked=$(grep -c "Connected inbound" "$work/hub.log" || true)
  [ "$linked" -ge "$peers" ] && break
  sleep 0.1
done
echo "hub linked with $linked of $peers peers" >&2
# Let the tree, the filters and the idle maintenance settle.
sleep 10
printf '%-28s %10s %10s\n' "node" "RSS KiB" "peak KiB"
printf '%-28s %10s %10s\n' "alone" "$(kib "$alone" VmRSS)" "$(kib "$alone" VmHWM)"
printf '%-28s %10s %10s\n' "hub with $linked peers" "$(kib "$hub" VmRSS)" "$(kib "$hub" VmHWM)"
printf '%-28s %10s %10s\n' "one of the peers" "$(kib "${pids[2]}" VmRSS)" "$(kib "${pids[2]}" VmHWM)"
