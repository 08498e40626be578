#!/usr/bin/env bash
# Compares the idle ping of two node builds at the same moment: two pairs of network namespaces,
# each joined by a veth pair, one build's two nodes in each pair. Both pairs are pinged at once,
# 0.2 s apart each and the second pair 0.1 s after the first, so that every ping finds its nodes
# idle and both builds meet the machine in the same state. Measured one after the other, the
# same build's idle ping moves by a factor of two with the machine's load; side by side, two
# pairs of the same build agree within a few hundredths of a millisecond. The builds swap pairs
# from round to round. Prints each round's medians and, at the end, the median over the rounds
# of each build and of Y's lead over X (negative: Y is faster). Needs root.
#
# Usage: bench/ping_race.sh BIN_X BIN_Y [ROUNDS]   (ROUNDS: 4)
# Environment: PING_RACE_PINGS (pings per pair and round, 40), PING_RACE_CPUS (CPUs the nodes and
# the pings run on, 0,1: like the comparison with other VPNs on two cores).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 BIN_X BIN_Y [ROUNDS]" >&2; exit 2; }
builds=("$1" "$2")
rounds=${3:-4}
pings=${PING_RACE_PINGS:-40}
cpus=${PING_RACE_CPUS:-0,1}

script=ping_race.sh
source "$repo/tests/support/netns.sh"
source "$repo/tests/support/namespaced_nodes.sh"
trap 'exit 130' INT
trap 'exit 143' TERM
need_root_and_tools ip ping taskset
for bin in "${builds[@]}"; do [ -x "$bin" ] || die "no node binary at $bin"; done

# Pair p (0 or 1): namespaces race<p>a$$ and race<p>b$$, veth fd5f:ac:<p>::1 - ::2, A listening.
declare -A overlay=()
for p in 0 1; do
  add_namespaces "race${p}a$$" "race${p}b$$"
  ip link add "veth-r${p}a" netns "race${p}a$$" type veth peer name "veth-r${p}b" netns "race${p}b$$"
  ip -n "race${p}a$$" addr add "fd5f:ac:$p::1/64" dev "veth-r${p}a" nodad
  ip -n "race${p}b$$" addr add "fd5f:ac:$p::2/64" dev "veth-r${p}b" nodad
  ip -n "race${p}a$$" link set "veth-r${p}a" up
  ip -n "race${p}b$$" link set "veth-r${p}b" up
  for n in a b; do
    "${builds[0]}" >"$work/key-$p$n.txt"
    overlay[$p$n]=$(sed -n 's/.*IPv6: //p' "$work/key-$p$n.txt")
    {
      echo "privateKey: !!binary $(sed -n 's/.*Private key: //p' "$work/key-$p$n.txt")"
      echo 'pswd: "ping-race-overlay-password-32-by"'
      echo "disableTUN: false"
    } >"$work/$p$n.yaml"
  done
  printf 'listeners:\n  - tcp://[fd5f:ac:%s::1]:9101\n' "$p" >>"$work/${p}a.yaml"
  printf 'peers:\n  - tcp://[fd5f:ac:%s::1]:9101\n' "$p" >>"$work/${p}b.yaml"
done

ping_once() { ip netns exec "race${1}a$$" ping -6 -n -c 1 -W 1 "${overlay[${1}b]}" >/dev/null 2>&1; }
column_median() { # the median of the numbers on stdin, "-" for none
  sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; else printf "-" }'
}
median() { # FILE of ping output: the median time in ms
  sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$1" | column_median
}

# start PAIR BIN: both nodes of the pair, pinned and at the comparison's priority. Not listed in
# `pids`: each round reaps its nodes, and the clean-up on exit ends whatever still runs in the
# namespaces.
declare -A node_pids=()
start() {
  local p=$1 bin=$2 n
  for n in a b; do
    taskset -c "$cpus" nice -n -10 ip netns exec "race$p$n$$" "$bin" "$work/$p$n.yaml" >"$work/$p$n.log" 2>&1 &
    node_pids[$p$n]=$!
  done
}
stop() { # PAIR
  local p=$1 n
  for n in a b; do kill -TERM "${node_pids[$p$n]}"; done
  for n in a b; do wait "${node_pids[$p$n]}" || die "a node of pair $p exited with $? on SIGTERM"; done
}

: >"$work/x.txt"
: >"$work/y.txt"
: >"$work/lead.txt"
printf '%-6s %9s %9s\n' round "X ms" "Y ms"
for ((r = 1; r <= rounds; r++)); do
  # Pair 0 runs X in odd rounds and Y in even ones.
  x_pair=$(((r + 1) % 2))
  y_pair=$((1 - x_pair))
  start "$x_pair" "${builds[0]}"
  start "$y_pair" "${builds[1]}"
  # Generous: a handshake started before the bloom filters settle can stall until the far end's
  # session idles out (60 s), since a repeated init is not answered again.
  wait_for 75 "a first reply over pair 0" ping_once 0
  wait_for 75 "a first reply over pair 1" ping_once 1
  sleep 2
  taskset -c "$cpus" nice -n -10 ip netns exec "race0a$$" ping -6 -n -i 0.2 -c "$pings" -W 1 "${overlay[0b]}" >"$work/ping0.txt" 2>&1 &
  first=$!
  sleep 0.1
  taskset -c "$cpus" nice -n -10 ip netns exec "race1a$$" ping -6 -n -i 0.2 -c "$pings" -W 1 "${overlay[1b]}" >"$work/ping1.txt" 2>&1 || true
  wait "$first" || true
  x=$(median "$work/ping$x_pair.txt")
  y=$(median "$work/ping$y_pair.txt")
  if [ "$x" = - ] || [ "$y" = - ]; then die "no ping replies in round $r"; fi
  stop 0
  stop 1
  printf '%-6s %9s %9s\n' "$r" "$x" "$y"
  echo "$x" >>"$work/x.txt"
  echo "$y" >>"$work/y.txt"
  awk -v x="$x" -v y="$y" 'BEGIN { printf "%.3f\n", y - x }' >>"$work/lead.txt"
done
printf '%-6s %9s %9s   Y - X: %s ms\n' median "$(column_median <"$work/x.txt")" \
  "$(column_median <"$work/y.txt")" "$(column_median <"$work/lead.txt")"
echo "(medians of ${pings} pings 0.2 s apart per pair and round; X = ${builds[0]}, Y = ${builds[1]})"
