#!/usr/bin/env bash
# Two nodes in two network namespaces joined by a veth pair, measured over the overlay addresses
# of their TUN interfaces: single-stream TCP throughput (iperf3, 10 s), 1000 pings 10 ms apart,
# the median of 20 pings 0.2 s apart (each finds both nodes idle, CPUs asleep and caches cold) and
# beside it the same median of two processes' round trips over TCP across the veth pair, with no
# node, and of pings through two bare relays that move packets between TUN devices over one TCP
# connection (the kernel's share: the floors under a ping through two nodes linked over TCP), and
# each node's peak RSS. Once at the interface MTU the node sets itself, once at 1420 (set on both
# interfaces after start). Prints one table row per MTU. Needs root.
#
# Usage: bench/tun_bench.sh [path/to/ostrelld]   (default: build/release/ostrelld; the tools
# bench/tcp_round_trip and bench/tun_tcp_relay are taken from the same build)
# Environment: TUN_BENCH_TIME (iperf3 seconds, 10), TUN_BENCH_PINGS (1000).
#
# The node looks at the interface MTU once a second, so within a second of the change it also
# answers longer packets from the overlay with "packet too big".
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$repo/build/release/ostrelld}
round_trip=$(dirname "$bin")/bench/tcp_round_trip
relay=$(dirname "$bin")/bench/tun_tcp_relay
seconds=${TUN_BENCH_TIME:-10}
pings=${TUN_BENCH_PINGS:-1000}

script=tun_bench.sh
source "$repo/tests/support/netns.sh"
source "$repo/tests/support/namespaced_nodes.sh"
trap 'exit 130' INT
trap 'exit 143' TERM
need_root_and_tools ip ping iperf3 python3
[ -x "$bin" ] || die "no node binary at $bin"
[ -x "$round_trip" ] || die "no round trip tool at $round_trip (build the release preset)"
[ -x "$relay" ] || die "no relay at $relay (build the release preset)"

ns_a="obenchA$$"
ns_b="obenchB$$"
add_namespaces "$ns_a" "$ns_b"
ip link add veth-a netns "$ns_a" type veth peer name veth-b netns "$ns_b"
ip -n "$ns_a" addr add fd5f:ab::1/64 dev veth-a nodad
ip -n "$ns_b" addr add fd5f:ab::2/64 dev veth-b nodad
ip -n "$ns_a" link set veth-a up
ip -n "$ns_b" link set veth-b up

declare -A overlay=()
for n in a b; do
  "$bin" >"$work/key-$n.txt"
  overlay[$n]=$(sed -n 's/.*IPv6: //p' "$work/key-$n.txt")
  {
    echo "privateKey: !!binary $(sed -n 's/.*Private key: //p' "$work/key-$n.txt")"
    echo 'pswd: "tun-bench-overlay-password-32-by"'
    echo "disableTUN: false"
  } >"$work/$n.yaml"
done
printf 'listeners:\n  - tcp://[fd5f:ab::1]:9101\n' >>"$work/a.yaml"
printf 'peers:\n  - tcp://[fd5f:ab::1]:9101\n' >>"$work/b.yaml"

# linked PID_A PID_B LOG: B logged its link; gives up at once when a node has exited.
linked() {
  if ! kill -0 "$1" 2>/dev/null || ! kill -0 "$2" 2>/dev/null; then die "a node exited"; fi
  grep -qF "Connected outbound:" "$3" 2>/dev/null
}
tun_ready() { ip -n "$1" -6 addr show dev ostrell0 2>/dev/null | grep -qF "$2/7"; }
ping_once() { ip netns exec "$ns_a" ping -6 -n -c 1 -W 1 "${overlay[b]}" >/dev/null 2>&1; }
peak_rss_mb() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# idle_median [ADDRESS]: the median round trip in ms of 20 pings 0.2 s apart from A to ADDRESS
# (B's overlay address).
idle_median() {
  ip netns exec "$ns_a" ping -6 -n -i 0.2 -c 20 -W 1 "${1:-${overlay[b]}}" 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; else printf "-" }'
}
# tcp_median: the same median for two processes' round trips over TCP from A to B's veth address.
tcp_median() {
  ip netns exec "$ns_b" "$round_trip" echo fd5f:ab::2 9102 &
  local echo_pid=$!
  ip netns exec "$ns_a" "$round_trip" ping fd5f:ab::2 9102 20 200 || printf -- "-"
  kill "$echo_pid" 2>/dev/null || true  # ends by itself at the close; not if the ping never connected
  wait "$echo_pid" 2>/dev/null || true
}
# relay_median: the same median through two bare relays between TUN devices over one TCP
# connection across the veth pair (tun_tcp_relay: no encryption, no routing), the floor under the
# idle ping through two nodes with the kernel's work alone.
relays_up() { ip -n "$ns_a" link show relay0 && ip -n "$ns_b" link show relay0; } >/dev/null 2>&1
relay_median() {
  ip netns exec "$ns_b" "$relay" listen fd5f:ab::2 9103 relay0 &
  local listen_pid=$!
  ip netns exec "$ns_a" "$relay" dial fd5f:ab::2 9103 relay0 &
  local dial_pid=$!
  wait_for 10 "both relay devices" relays_up
  ip -n "$ns_a" addr add fd5f:ef::1/64 dev relay0 nodad
  ip -n "$ns_b" addr add fd5f:ef::2/64 dev relay0 nodad
  ip -n "$ns_a" link set relay0 up
  ip -n "$ns_b" link set relay0 up
  # The first ping finds no neighbour entry yet.
  ip netns exec "$ns_a" ping -6 -n -c 1 -W 2 fd5f:ef::2 >/dev/null 2>&1 || true
  idle_median fd5f:ef::2
  kill "$listen_pid" "$dial_pid" 2>/dev/null || true
  wait "$listen_pid" "$dial_pid" 2>/dev/null || true
}

# run MTU: one row of the table; MTU empty for the node's own choice.
run() {
  local mtu=$1 tag=${1:-default}
  : >"$work/a-$tag.log"
  : >"$work/b-$tag.log"
  ip netns exec "$ns_a" "$bin" "$work/a.yaml" >"$work/a-$tag.log" 2>&1 &
  local pid_a=$!
  pids+=("$pid_a")
  ip netns exec "$ns_b" "$bin" "$work/b.yaml" >"$work/b-$tag.log" 2>&1 &
  local pid_b=$!
  pids+=("$pid_b")
  wait_for 20 "B linked to A" linked "$pid_a" "$pid_b" "$work/b-$tag.log"
  # Measured once both interfaces have their addresses.
  wait_for 20 "ostrell0 of A set up" grep -qF "TUN is set up successfully" "$work/a-$tag.log"
  wait_for 20 "ostrell0 of B set up" grep -qF "TUN is set up successfully" "$work/b-$tag.log"
  wait_for 20 "ostrell0 of A" tun_ready "$ns_a" "${overlay[a]}"
  wait_for 20 "ostrell0 of B" tun_ready "$ns_b" "${overlay[b]}"
  if [ -n "$mtu" ]; then
    ip -n "$ns_a" link set dev ostrell0 mtu "$mtu"
    ip -n "$ns_b" link set dev ostrell0 mtu "$mtu"
  fi
  # Generous: a handshake started before the bloom filters settle can stall until the far end's
  # session idles out (60 s), since a repeated init is not answered again.
  wait_for 75 "a first reply from B over the overlay" ping_once

  local bits gbits
  bits=$(iperf3_bits "$ns_a" "$ns_b" "${overlay[b]}" "$seconds" "$tag")
  gbits=$(awk -v b="$bits" 'BEGIN { printf "%.2f", b / 1e9 }')

  local rtt loss
  ip netns exec "$ns_a" ping -6 -n -q -i 0.01 -c "$pings" -W 1 "${overlay[b]}" >"$work/ping-$tag.txt" 2>&1 || true
  rtt=$(sed -n 's/^rtt [^=]*= \([^/]*\)\/\([^/]*\)\/\([^/]*\)\/.*/\2 \3/p' "$work/ping-$tag.txt")
  loss=$(sed -n 's/.* \([0-9.]*%\) packet loss.*/\1/p' "$work/ping-$tag.txt")
  [ -n "$rtt" ] || die "no ping replies: $(tail -n 2 "$work/ping-$tag.txt")"
  local idle tcp relayed
  idle=$(idle_median)
  tcp=$(tcp_median)
  relayed=$(relay_median)

  local real_mtu rss_a rss_b
  real_mtu=$(ip -n "$ns_a" -o link show dev ostrell0 | sed -n 's/.* mtu \([0-9]*\).*/\1/p')
  rss_a=$(peak_rss_mb "$pid_a")
  rss_b=$(peak_rss_mb "$pid_b")
  kill -TERM "$pid_a" "$pid_b"
  wait "$pid_a" || die "node A exited with $? on SIGTERM"
  wait "$pid_b" || die "node B exited with $? on SIGTERM"

  # shellcheck disable=SC2086  # rtt holds two words: avg and max
  printf '%-8s %8s %9s %9s %7s %8s %8s %9s %8s %8s\n' "$real_mtu" "$gbits" $rtt "$loss" "$idle" \
    "$tcp" "$relayed" "$rss_a" "$rss_b"
}

printf '%-8s %8s %9s %9s %7s %8s %8s %9s %8s %8s\n' MTU Gbit/s "avg ms" "max ms" loss "idle ms" \
  "TCP ms" "relay ms" "RSS A" "RSS B"
run ""
run 1420
echo "(iperf3 -6, one TCP stream A->B for ${seconds}s; ${pings} pings at 10 ms: avg, max, loss;"
echo " idle: median of 20 pings 0.2 s apart through the overlay; TCP: the same for a plain TCP round"
echo " trip over the veth pair, no node; relay: the same through two bare TUN-to-TCP relays;"
echo " RSS = VmHWM in MB)"
