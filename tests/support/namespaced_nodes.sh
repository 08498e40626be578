# shellcheck shell=bash
# shellcheck disable=SC2154  # $script is the sourcing script's, $work netns.sh's
# Sourced, after netns.sh, by scripts that run nodes in network namespaces and wait for them: the
# checks they start with, `die` (a message, then the tail of every log in the scratch folder) and
# `wait_for` (polls a command until a deadline, else dies), namespaces, a lossy path between two of
# them, and an iperf3 run. Messages start with `$script`.

need_root_and_tools() { # TOOL...
  if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/net/tun ]; then
    echo "$script: needs root and /dev/net/tun" >&2
    exit 1
  fi
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$script: needs $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
}

die() {
  echo "$script: $*" >&2
  local log
  for log in "$work"/*.log; do
    [ -e "$log" ] || continue
    echo "--- ${log##*/}" >&2
    tail -n 15 "$log" >&2
  done
  exit 1
}

wait_for() { # SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2
  local deadline=$((SECONDS + limit))
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || die "nothing after ${limit}s: $what"
    sleep 0.2
  done
}

add_namespaces() { # NAME...: each with its loopback up, deleted on exit
  local ns
  for ns in "$@"; do
    ip netns add "$ns"
    namespaces+=("$ns")
    ip -n "$ns" link set lo up
  done
}

# lossy_path NS_A DEV_A NS_B DEV_B PERCENT DELAY_MS: a link DEV_A - DEV_B between the namespaces
# that loses PERCENT % of the packets each way and delays each one by DELAY_MS: a veth pair with
# netem on both ends where the kernel has netem, else lossy_tun_relay.py (the same in user space,
# seeded). The devices are left down and without addresses. Sets $path to what carries it.
lossy_path() {
  local ns_a=$1 dev_a=$2 ns_b=$3 dev_b=$4 percent=$5 delay_ms=$6
  if ip link add "$dev_a" netns "$ns_a" type veth peer name "$dev_b" netns "$ns_b" &&
    ip netns exec "$ns_a" tc qdisc add dev "$dev_a" root netem delay "${delay_ms}ms" loss "${percent}%" 2>/dev/null &&
    ip netns exec "$ns_b" tc qdisc add dev "$dev_b" root netem delay "${delay_ms}ms" loss "${percent}%"; then
    path="tc netem"
    return
  fi
  ip -n "$ns_a" link del "$dev_a" 2>/dev/null || true
  python3 "$(dirname "${BASH_SOURCE[0]}")/lossy_tun_relay.py" "$ns_a" "$dev_a" "$ns_b" "$dev_b" \
    --loss "$(python3 -c "print($percent / 100)")" --delay-ms "$delay_ms" --seed 1 \
    --ready "$work/relay.ready" >"$work/relay.log" 2>&1 &
  pids+=($!)
  wait_for 10 "the relay's devices" test -e "$work/relay.ready"
  path="lossy_tun_relay.py"
}

# iperf3_bits CLIENT_NS SERVER_NS ADDRESS SECONDS TAG: one TCP stream from CLIENT_NS to the server
# it starts in SERVER_NS on ADDRESS (IPv6); prints the bits per second received. The JSON report
# stays in the scratch folder as iperf3-TAG.json.
iperf3_bits() {
  local client=$1 server_ns=$2 address=$3 seconds=$4 tag=$5 bits="" server
  ip netns exec "$server_ns" iperf3 -s -1 -B "$address" >"$work/iperf3-server-$tag.log" 2>&1 &
  server=$!
  pids+=("$server")
  # The server needs a moment to listen; iperf3 -J may report a refused connection with status 0.
  for _ in $(seq 1 25); do
    ip netns exec "$client" iperf3 -6 -c "$address" -t "$seconds" -J >"$work/iperf3-$tag.json" 2>&1 || true
    bits=$(python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]; print("%.0f" % e["sum_received"]["bits_per_second"] if "sum_received" in e else "")' "$work/iperf3-$tag.json" 2>/dev/null || true)
    [ -n "$bits" ] && break
    grep -qF "unable to connect" "$work/iperf3-$tag.json" || break
    sleep 0.2
  done
  [ -n "$bits" ] || die "iperf3 failed: $(tail -n 3 "$work/iperf3-$tag.json")"
  wait "$server" 2>/dev/null || true
  echo "$bits"
}
