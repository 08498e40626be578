#!/usr/bin/env bash
# One link kind's throughput against TCP's, from node_bench runs that alternate between the two:
# ROUNDS runs of each, one second apiece, so that a slow stretch of a shared machine hits both
# alike. Prints, per datagram size and loop threads, the median rate of each and the median of the
# per-round ratios; single runs on two busy cores differ by a third from one minute to the next.
#
# Usage: bench/link_ratio.sh Ws|Quic|Tls|Kcp [ROUNDS] [path/to/node_bench]
#   (defaults: 5 rounds, build/release/bench/node_bench)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: bench/link_ratio.sh Ws|Quic|Tls|Kcp [ROUNDS] [node_bench]}
rounds=${2:-5}
bench=${3:-$repo/build/release/bench/node_bench}
[ -x "$bench" ] || { echo "link_ratio.sh: no node_bench at $bench" >&2; exit 1; }

# Lines "round kind size threads gbits".
for round in $(seq "$rounds"); do
  for k in Tcp "$kind"; do
    "$bench" --benchmark_filter="^BM_${k}NodesEncrypted/" --benchmark_min_time=1 2>/dev/null |
      sed -nE "s|^BM_([A-Za-z]+)NodesEncrypted/size:([0-9]+)/threads:([0-9]+)/real_time .*Gbit/s=([0-9.]+).*|$round \\1 \\2 \\3 \\4|p"
  done
done | awk -v kind="$kind" '
  function median(list,    n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { rate[$1, $2, $3 "/" $4] = $5; cases[$3 "/" $4] = 1; rounds[$1] = 1 }
  END {
    printf "%-12s %10s %10s %8s\n", "size/threads", "Tcp Gbit/s", kind " Gbit/s", "ratio"
    for (c in cases) {
      tcp = other = ratio = ""
      for (r in rounds) {
        if (!((r, "Tcp", c) in rate) || !((r, kind, c) in rate)) continue
        tcp = tcp " " rate[r, "Tcp", c]
        other = other " " rate[r, kind, c]
        ratio = ratio " " rate[r, kind, c] / rate[r, "Tcp", c]
      }
      if (ratio != "") printf "%-12s %10.3f %10.3f %7.0f%%\n", c, median(tcp), median(other), 100 * median(ratio)
    }
  }' | sort -t/ -k1,1n -k2,2n
