#!/usr/bin/env bash
# Two real nodes in network namespaces linked over quic://, on a path that adds 20 ms of delay and
# 1 % loss each way (tc netem, or the same in user space where the kernel has no netem): a TCP
# transfer between their TUN interfaces, through the overlay and so through QUIC's loss recovery,
# arrives intact. Needs root and /dev/net/tun; exits 77 (skipped) without them.
#
# Usage: quic_netem_test.sh path/to/ostrelld
set -euo pipefail

bin=${1:?usage: quic_netem_test.sh path/to/ostrelld}

skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] && [ -c /dev/net/tun ] || skip "needs root and /dev/net/tun"
for tool in ip tc python3 sha256sum; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

ns_a="ostrQa$$"
ns_b="ostrQb$$"
script=quic_netem_test.sh
source "$(dirname "$0")/../support/netns.sh"
source "$(dirname "$0")/../support/namespaced_nodes.sh"

logged() { grep -qF -- "$2" "$work/node-$1.log" 2>/dev/null; }

for ns in "$ns_a" "$ns_b"; do
  ip netns add "$ns" 2>/dev/null || skip "cannot create network namespaces"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
done
lossy_path "$ns_a" vqa "$ns_b" vqb 1 20
ip -n "$ns_a" addr add fd5e:51::1/64 dev vqa nodad
ip -n "$ns_b" addr add fd5e:51::2/64 dev vqb nodad
ip -n "$ns_a" link set vqa up
ip -n "$ns_b" link set vqb up

declare -A overlay=() ns_of=([a]="$ns_a" [b]="$ns_b")
for n in a b; do
  "$bin" >"$work/key-$n.txt"
  overlay[$n]=$(sed -n 's/.*IPv6: //p' "$work/key-$n.txt")
  {
    echo "privateKey: !!binary $(sed -n 's/.*Private key: //p' "$work/key-$n.txt")"
    echo 'pswd: "quic-netem-namespace-password-32"'
    echo "disableTUN: false"
  } >"$work/$n.yaml"
done
printf 'listeners:\n  - quic://[fd5e:51::2]:9201\n' >>"$work/b.yaml"
printf 'peers:\n  - quic://[fd5e:51::2]:9201\n' >>"$work/a.yaml"
for n in b a; do
  ip netns exec "${ns_of[$n]}" "$bin" "$work/$n.yaml" >>"$work/node-$n.log" 2>&1 &
  pids+=($!)
done
wait_for 30 "A linked to B over QUIC" logged a "Connected outbound:"
for n in a b; do wait_for 15 "the TUN interface of $n" logged "$n" "TUN is set up successfully"; done

cat >"$work/net.py" <<'EOF'
import socket, sys, time
cmd, addr, port, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if cmd == "recv":
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.bind((addr, port)); s.listen(1); s.settimeout(60)
    open(path + ".ready", "w").close()
    c, _ = s.accept(); c.settimeout(60)
    with open(path, "wb") as f:
        while b := c.recv(1 << 16):
            f.write(b)
else:
    deadline = time.monotonic() + 30
    while True:
        try:
            c = socket.create_connection((addr, port), timeout=5)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    c.settimeout(60)
    with open(path, "rb") as f:
        c.sendall(f.read())
    c.close()
EOF
head -c $((4 << 20)) /dev/urandom >"$work/payload.bin"
ip netns exec "$ns_b" python3 "$work/net.py" recv "${overlay[b]}" 5001 "$work/received.bin" \
  >"$work/recv.log" 2>&1 &
receiver=$!
pids+=("$receiver")
wait_for 10 "the receiver to listen" test -e "$work/received.bin.ready"
ip netns exec "$ns_a" timeout 120 python3 "$work/net.py" send "${overlay[b]}" 5001 \
  "$work/payload.bin" >"$work/send.log" 2>&1 || die "the transfer did not finish"
wait "$receiver" || die "the receiver failed"
[ "$(sha256sum <"$work/payload.bin")" = "$(sha256sum <"$work/received.bin")" ] ||
  die "the transfer arrived changed ($(stat -c %s "$work/received.bin") bytes)"
echo "ok: 4 MiB through the overlay over QUIC with 20 ms delay and 1 % loss ($path) arrived intact"
