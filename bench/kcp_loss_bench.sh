#!/usr/bin/env bash
# KCP against TCP on a lossy, slow path: two nodes in two network namespaces whose only link is a
# path that loses a share of the packets each way and delays each one (5 % and 20 ms unless told
# otherwise), with tc netem where the kernel has it and tests/support/lossy_tun_relay.py (the same
# in user space) where it does not. One TCP transfer (iperf3, one stream A->B) runs between the
# nodes' TUN interfaces, through the overlay, once over kcp:// and once over tcp://; prints the
# throughput of each. Needs root and /dev/net/tun.
#
# TCP's congestion control decides how much loss costs tcp://: a loss-based one (cubic, reno) backs
# off at every loss, while bbr hardly minds 5 %. Both namespaces run each of KCP_LOSS_CCS in turn
# (those the kernel lets a namespace choose), so the table shows both kinds.
#
# Usage: bench/kcp_loss_bench.sh [path/to/ostrelld]   (default: build/release/ostrelld)
# Environment: KCP_LOSS_TIME (iperf3 seconds, 20), KCP_LOSS_PERCENT (5), KCP_LOSS_DELAY_MS (20),
# KCP_LOSS_CCS ("cubic reno bbr").
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$repo/build/release/ostrelld}
seconds=${KCP_LOSS_TIME:-20}
percent=${KCP_LOSS_PERCENT:-5}
delay_ms=${KCP_LOSS_DELAY_MS:-20}
ccs=${KCP_LOSS_CCS:-cubic reno bbr}

script=kcp_loss_bench.sh
source "$repo/tests/support/netns.sh"
source "$repo/tests/support/namespaced_nodes.sh"
trap 'exit 130' INT
trap 'exit 143' TERM
need_root_and_tools ip tc iperf3 python3
[ -x "$bin" ] || die "no node binary at $bin"

ns_a="okcplA$$"
ns_b="okcplB$$"
add_namespaces "$ns_a" "$ns_b"

lossy_path "$ns_a" pathA "$ns_b" pathB "$percent" "$delay_ms"
ip -n "$ns_a" addr add fd5f:ab::1/64 dev pathA nodad
ip -n "$ns_b" addr add fd5f:ab::2/64 dev pathB nodad
ip -n "$ns_a" link set pathA up
ip -n "$ns_b" link set pathB up

declare -A overlay=()
for n in a b; do
  "$bin" >"$work/key-$n.txt"
  overlay[$n]=$(sed -n 's/.*IPv6: //p' "$work/key-$n.txt")
done

# node_config NODE SCHEME: the configuration of node a (listening) or b (dialling a).
node_config() {
  echo "privateKey: !!binary $(sed -n 's/.*Private key: //p' "$work/key-$1.txt")"
  echo 'pswd: "kcp-loss-bench-password-32-bytes"'
  echo "disableTUN: false"
  if [ "$1" = a ]; then
    printf 'listeners:\n  - %s://[fd5f:ab::1]:9101\n' "$2"
  else
    printf 'peers:\n  - %s://[fd5f:ab::1]:9101\n' "$2"
  fi
}

tun_ready() { ip -n "$1" -6 addr show dev ostrell0 2>/dev/null | grep -qF "$2/7"; }
ping_once() { ip netns exec "$ns_a" ping -6 -n -c 1 -W 2 "${overlay[b]}" >/dev/null 2>&1; }

# measure SCHEME: the iperf3 throughput in Mbit/s over a link of that scheme.
measure() {
  local scheme=$1 n pid_a pid_b bits
  for n in a b; do node_config "$n" "$scheme" >"$work/$n-$scheme.yaml"; done
  ip netns exec "$ns_a" "$bin" "$work/a-$scheme.yaml" >"$work/a-$scheme.log" 2>&1 &
  pid_a=$!
  pids+=("$pid_a")
  ip netns exec "$ns_b" "$bin" "$work/b-$scheme.yaml" >"$work/b-$scheme.log" 2>&1 &
  pid_b=$!
  pids+=("$pid_b")
  wait_for 30 "B linked to A over $scheme" grep -qF "Connected outbound:" "$work/b-$scheme.log"
  wait_for 20 "ostrell0 of A" tun_ready "$ns_a" "${overlay[a]}"
  wait_for 20 "ostrell0 of B" tun_ready "$ns_b" "${overlay[b]}"
  wait_for 90 "a first reply from B over the overlay" ping_once

  bits=$(iperf3_bits "$ns_a" "$ns_b" "${overlay[b]}" "$seconds" "$scheme")
  kill -TERM "$pid_a" "$pid_b"
  wait "$pid_a" || die "node A exited with $? on SIGTERM"
  wait "$pid_b" || die "node B exited with $? on SIGTERM"
  printf '%-6s %-6s %10.2f\n' "$cc" "$scheme" "$(python3 -c "print($bits / 1e6)")"
}

# set_cc CC: the congestion control of both namespaces; false where the kernel does not allow it.
set_cc() {
  local ns
  for ns in "$ns_a" "$ns_b"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control="$1" 2>/dev/null || return 1
  done
}

printf '%-6s %-6s %10s\n' cc link Mbit/s
for cc in $ccs; do
  if ! set_cc "$cc"; then
    echo "($cc: not allowed in a namespace here; skipped)"
    continue
  fi
  measure kcp
  measure tcp
done
echo "(iperf3 -6, one TCP stream A->B for ${seconds}s through the overlay; path: ${percent} % loss and ${delay_ms} ms delay each way, by ${path})"
