#!/usr/bin/env bash
# Three real nodes in network namespaces, A - B - C, B in the middle: A and C dial B over veth
# links, then traffic between A's and C's TUN interfaces is checked end to end (ICMPv6, a TCP
# transfer, UDP), along with the source-address filter, packet-too-big, redialling after B dies,
# and an orderly stop. Needs root and /dev/net/tun; exits 77 (skipped) without them.
#
# Usage: mesh_namespaces_test.sh path/to/ostrelld [command for B...]
# With a command for B (e.g. `wine64 build/win/ostrelld.exe`), B runs that other build of the
# program, without a TUN interface: then the mesh is a mixed one, and B also makes its key pair.
# Wine opens a program's sockets in its server, which must then start inside B's namespace: no
# server of the same prefix may be running yet.
set -euo pipefail

bin=${1:?usage: mesh_namespaces_test.sh path/to/ostrelld [command for B...]}
shift
b_cmd=("$bin")
b_has_tun=true
if [ $# -gt 0 ]; then
  b_cmd=("$@")
  b_has_tun=false
fi

if [ "$(id -u)" -ne 0 ] || [ ! -c /dev/net/tun ]; then
  echo "SKIPPED: needs root and /dev/net/tun"
  exit 77
fi
for tool in ip ping python3 sha256sum; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: needs $tool"
    exit 77
  fi
done

# The PID keeps the names apart when several runs share the machine.
ns_a="ostrA$$"
ns_b="ostrB$$"
ns_c="ostrC$$"
namespaces=()
helpers=()  # background helper processes, ended on exit
declare -A node_pid=()
work=$(mktemp -d)

cleanup() {
  local pid ns
  set +e
  for pid in "${node_pid[@]}" "${helpers[@]}"; do
    kill -9 "$pid" 2>/dev/null
  done
  # Anything else still inside our namespaces was started by this script.
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
  # Reaped quietly: bash would report each one that the kill ended.
  { for pid in "${node_pid[@]}" "${helpers[@]}"; do wait "$pid"; done; } 2>/dev/null
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*"
  local log
  for log in "$work"/*.log; do
    [ -e "$log" ] || continue
    echo "--- ${log##*/}"
    tail -n 20 "$log"
  done
  exit 1
}

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND until it succeeds or the time is up.
wait_for() {
  local limit=$1 what=$2
  local deadline=$((SECONDS + limit))
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "nothing after ${limit}s: $what"
    sleep 0.2
  done
}

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# count_lines FILE PATTERN: how many lines of FILE match the fixed string PATTERN.
count_lines() {
  grep -cF -- "$2" "$1" 2>/dev/null || true
}

at_least() { # FILE PATTERN N
  [ "$(count_lines "$1" "$2")" -ge "$3" ]
}

# --- underlay ------------------------------------------------------------------------------------

echo "== setting up namespaces $ns_a - $ns_b - $ns_c"
for ns in "$ns_a" "$ns_b" "$ns_c"; do
  if ! ip netns add "$ns" 2>/dev/null; then
    echo "SKIPPED: cannot create network namespaces"
    exit 77
  fi
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
done
ip link add vab netns "$ns_a" type veth peer name vba netns "$ns_b"
ip link add vbc netns "$ns_b" type veth peer name vcb netns "$ns_c"
ip -n "$ns_a" addr add fd5e:ab::1/64 dev vab nodad
ip -n "$ns_b" addr add fd5e:ab::2/64 dev vba nodad
ip -n "$ns_b" addr add fd5e:bc::2/64 dev vbc nodad
ip -n "$ns_c" addr add fd5e:bc::3/64 dev vcb nodad
ip -n "$ns_a" link set vab up
ip -n "$ns_b" link set vba up
ip -n "$ns_b" link set vbc up
ip -n "$ns_c" link set vcb up

# --- nodes ---------------------------------------------------------------------------------------

declare -A overlay=()
declare -A ns_of=([a]="$ns_a" [b]="$ns_b" [c]="$ns_c")
port=9101
# program N ARGS...: runs the program of node N in its namespace.
program() {
  local n=$1
  shift
  local cmd=("$bin")
  [ "$n" = b ] && cmd=("${b_cmd[@]}")
  exec ip netns exec "${ns_of[$n]}" "${cmd[@]}" "$@"
}
has_tun() { [ "$1" != b ] || $b_has_tun; }

for n in a b c; do
  # Without the carriage returns of a Windows console program.
  (program "$n") | tr -d '\r' >"$work/key-$n.txt"
  key=$(sed -n 's/.*Private key: //p' "$work/key-$n.txt")
  overlay[$n]=$(sed -n 's/.*IPv6: //p' "$work/key-$n.txt")
  if [ -z "$key" ] || [ -z "${overlay[$n]}" ]; then fail "key generation printed no key or address"; fi
  {
    echo "privateKey: !!binary $key"
    echo 'pswd: "mesh-namespaces-test-password-32"'
    if has_tun "$n"; then echo "disableTUN: false"; else echo "disableTUN: true"; fi
  } >"$work/$n.yaml"
done
printf 'listeners:\n  - tcp://[::]:%s\n' "$port" >>"$work/b.yaml"
printf 'peers:\n  - tcp://[fd5e:ab::2]:%s\n' "$port" >>"$work/a.yaml"
printf 'peers:\n  - tcp://[fd5e:bc::2]:%s\n' "$port" >>"$work/c.yaml"

# start_node N: runs node N in its namespace, appending to its log. The subshell and
# `ip netns exec` exec the node itself, so $! is the node's PID.
start_node() {
  (program "$1" "$work/$1.yaml") >>"$work/node-$1.log" 2>&1 &
  node_pid[$1]=$!
}

tun_has_address() { # N: the node's interface is up with its overlay address
  ip -n "${ns_of[$1]}" -6 addr show dev ostrell0 2>/dev/null | grep -qF "${overlay[$1]}/7"
}

for n in b a c; do start_node "$n"; done
echo "   A ${overlay[a]}"
echo "   B ${overlay[b]}"
echo "   C ${overlay[c]}"
wait_for 15 "A connected to B" at_least "$work/node-a.log" "Connected outbound:" 1
wait_for 15 "C connected to B" at_least "$work/node-c.log" "Connected outbound:" 1
wait_for 15 "B saw both links" at_least "$work/node-b.log" "Connected inbound:" 2
for n in a b c; do
  has_tun "$n" || continue
  wait_for 15 "node $n to finish setting up ostrell0" \
    at_least "$work/node-$n.log" "TUN is set up successfully" 1
  wait_for 15 "ostrell0 of $n with its address" tun_has_address "$n"
done
echo "ok: links A-B and C-B are up, every ostrell0 carries its overlay address"

# --- helpers for TCP and UDP over the overlay ------------------------------------------------------

cat >"$work/net.py" <<'EOF'
import hashlib, socket, sys, time

def tcp_recv(addr, port, out, ready):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port)); s.listen(1); s.settimeout(30)
    open(ready, "w").close()
    c, _ = s.accept(); c.settimeout(30)
    with open(out, "wb") as f:
        while True:
            b = c.recv(1 << 16)
            if not b:
                break
            f.write(b)

# With "dstopts", every segment carries a destination options header (eight bytes of padding).
def tcp_send(addr, port, path, options=""):
    deadline = time.monotonic() + 20
    while True:
        try:
            c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            if options == "dstopts":
                c.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_DSTOPTS, bytes([0, 0, 1, 4, 0, 0, 0, 0]))
            c.settimeout(5)
            c.connect((addr, port))
            break
        except OSError:
            c.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    c.settimeout(30)
    with open(path, "rb") as f:
        c.sendall(f.read())
    c.shutdown(socket.SHUT_WR)
    c.recv(1)  # the receiver closes once it has everything
    c.close()

# Each datagram received is logged as "<length> <sha256>".
def udp_recv(addr, port, out, ready):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((addr, port)); s.settimeout(60)
    open(ready, "w").close()
    with open(out, "a") as f:
        while True:
            b = s.recv(1 << 16)
            if b == b"stop":
                return
            print(len(b), hashlib.sha256(b).hexdigest(), file=f, flush=True)

def udp_send(src, dst, port, *payloads):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    if src != "-":
        s.bind((src, 0))
    for p in payloads:
        b = p.encode() if not p.isdigit() else bytes((i * 7) & 0xff for i in range(int(p)))
        s.sendto(b, (dst, port))
        print(len(b), hashlib.sha256(b).hexdigest())

cmd, args = sys.argv[1], sys.argv[2:]
if cmd in ("tcp_recv", "udp_recv"):
    globals()[cmd](args[0], int(args[1]), args[2], args[3])
elif cmd == "tcp_send":
    tcp_send(args[0], int(args[1]), *args[2:])
elif cmd == "udp_send":
    udp_send(args[0], args[1], int(args[2]), *args[3:])
EOF

ping_once() { # FROM TO
  in_ns "${ns_of[$1]}" ping -6 -n -c 1 -W 1 "${overlay[$2]}" >/dev/null 2>&1
}

# --- a. ICMPv6 echo --------------------------------------------------------------------------------

echo "== a. A pings C's overlay address through B (first packets may go while paths are looked up)"
wait_for 20 "an echo reply from C" ping_once a c
in_ns "$ns_a" ping -6 -n -c 5 -i 0.2 -W 2 "${overlay[c]}" >"$work/ping-a.txt" ||
  fail "A->C: not every one of 5 pings was answered once the path was up: $(tail -n 2 "$work/ping-a.txt")"
echo "ok: A->C echo replies, 5 of 5 once the path is up"

# --- b. TCP transfer -------------------------------------------------------------------------------

head -c $((5 << 20)) /dev/urandom >"$work/payload.bin"
# send_file TAG [OPTIONS]: the payload over TCP from A to C, compared by SHA-256 (OPTIONS: see
# tcp_send).
send_file() {
  rm -f "$work/tcp.ready" "$work/received.bin"
  in_ns "$ns_c" python3 "$work/net.py" tcp_recv "${overlay[c]}" 5001 "$work/received.bin" \
    "$work/tcp.ready" 2>"$work/tcp-recv.err" &
  local receiver=$!
  helpers+=("$receiver")
  wait_for 10 "the TCP receiver on C" test -e "$work/tcp.ready"
  in_ns "$ns_a" timeout 60 python3 "$work/net.py" tcp_send "${overlay[c]}" 5001 "$work/payload.bin" \
    ${2:+"$2"} || fail "$1: A could not send the file to C"
  wait "$receiver" || fail "$1: the TCP receiver on C failed: $(cat "$work/tcp-recv.err")"
  local sent_sum got_sum
  sent_sum=$(sha256sum <"$work/payload.bin")
  got_sum=$(sha256sum <"$work/received.bin")
  [ "$sent_sum" = "$got_sum" ] ||
    fail "$1: file differs: sent ${sent_sum%% *}, received $(stat -c %s "$work/received.bin") bytes ${got_sum%% *}"
  echo "ok: $1: sha256 ${sent_sum%% *} on both sides"
}

echo "== b. 5 MiB of random bytes over TCP from A to C arrive intact"
send_file "default MTU"
# A's host now hands its interface 64 KiB segments that the node splits at the MSS, with
# checksums of its own making, which C's host verifies.
ip -n "$ns_a" link set ostrell0 mtu 1400
send_file "A's MTU 1400"
# The same large segments behind an IPv6 extension header.
send_file "A's MTU 1400, a destination options header on every segment" dstopts
ip -n "$ns_a" link set ostrell0 mtu 65535

# --- c. UDP ----------------------------------------------------------------------------------------

in_ns "$ns_c" python3 "$work/net.py" udp_recv "${overlay[c]}" 5002 "$work/udp.txt" \
  "$work/udp.ready" 2>"$work/udp-recv.err" &
udp_receiver=$!
helpers+=("$udp_receiver")
wait_for 10 "the UDP receiver on C" test -e "$work/udp.ready"

echo "== c. UDP datagrams of 1 to 60000 bytes cross from A to C unchanged"
in_ns "$ns_a" python3 "$work/net.py" udp_send - "${overlay[c]}" 5002 \
  1 100 1232 1500 9000 60000 >"$work/udp-sent.txt"
all_udp_arrived() {
  local line
  while read -r line; do
    grep -qxF -- "$line" "$work/udp.txt" || return 1
  done <"$work/udp-sent.txt"
}
wait_for 10 "all 6 datagrams at C" all_udp_arrived
echo "ok: 6 of 6 datagrams arrived with the right length and sha256"

# --- d. forged source ------------------------------------------------------------------------------

echo "== d. a datagram from A that claims B's overlay address as source does not reach C"
# A's host may use B's address; its node must not send it into the overlay under that address.
ip -n "$ns_a" addr add "${overlay[b]}/128" dev ostrell0 nodad
tx_packets() { in_ns "$ns_a" cat /sys/class/net/ostrell0/statistics/tx_packets; }
tx_before=$(tx_packets)
forged=$(in_ns "$ns_a" python3 "$work/net.py" udp_send "${overlay[b]}" "${overlay[c]}" 5002 \
  forged-source)
# The host did hand it to the node: the drop below is the node's doing.
(($(tx_packets) > tx_before)) || fail "A's host never sent the forged datagram into ostrell0"
# Otherwise A would pick it as the source for later traffic to C.
ip -n "$ns_a" addr del "${overlay[b]}/128" dev ostrell0
# A genuine datagram sent after it shows that the path was open when the forged one went.
genuine=$(in_ns "$ns_a" python3 "$work/net.py" udp_send - "${overlay[c]}" 5002 genuine-source)
wait_for 10 "the genuine datagram at C" grep -qxF -- "$genuine" "$work/udp.txt"
sleep 0.5  # anything that would deliver the forged one has had its chance
if grep -qxF -- "$forged" "$work/udp.txt"; then
  fail "the datagram with the forged source address reached C"
fi
echo "ok: only the datagram from A's own address arrived"
in_ns "$ns_c" python3 "$work/net.py" udp_send - "${overlay[c]}" 5002 stop >/dev/null
wait "$udp_receiver" || fail "the UDP receiver on C failed: $(cat "$work/udp-recv.err")"

# --- e. packet too big -----------------------------------------------------------------------------

echo "== e. a packet over C's interface MTU (1280) is answered with packet-too-big"
ip -n "$ns_c" link set ostrell0 mtu 1280
# C's node looks at its interface's MTU at most once a second, as packets reach it: the first large
# packets may still cross before it answers them with packet-too-big.
big_ping_told() {
  in_ns "$ns_a" ping -6 -n -c 1 -W 1 -s 1400 -M "do" "${overlay[c]}" >>"$work/ping-big.txt" 2>&1 || true
  grep -qiE 'packet too big|mtu=1280|mtu = 1280' "$work/ping-big.txt"
}
wait_for 15 "packet-too-big from C for a 1448-byte packet" big_ping_told
echo "ok: A learnt mtu 1280 for C: $(grep -m1 -iE 'too big|mtu' "$work/ping-big.txt")"
ip -n "$ns_c" link set ostrell0 mtu 65535

# --- f. B dies and comes back ----------------------------------------------------------------------

echo "== f. B is killed (SIGKILL) and restarted; A and C redial it and A reaches C again"
kill -9 "${node_pid[b]}"
wait "${node_pid[b]}" 2>/dev/null || true
wait_for 10 "A to notice the lost link" at_least "$work/node-a.log" "Disconnected outbound:" 1
wait_for 10 "C to notice the lost link" at_least "$work/node-c.log" "Disconnected outbound:" 1
start_node b
wait_for 20 "A to redial B" at_least "$work/node-a.log" "Connected outbound:" 2
wait_for 20 "C to redial B" at_least "$work/node-c.log" "Connected outbound:" 2
wait_for 20 "A->C echo replies after B's restart" ping_once a c
echo "ok: both links came back and A->C answers again"

# --- g. orderly stop -------------------------------------------------------------------------------

echo "== g. SIGTERM (Ctrl-C for another build of B) stops every node with status 0 and removes its ostrell0"
# Another build of B stops on Ctrl-C, which wine makes of SIGINT (its SIGTERM ends the process).
for n in a b c; do
  if has_tun "$n"; then kill -TERM "${node_pid[$n]}"; else kill -INT "${node_pid[$n]}"; fi
done
not_running() { ! kill -0 "$1" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }
for n in a b c; do
  wait_for 15 "node $n to exit" not_running "${node_pid[$n]}"
  status=0
  wait "${node_pid[$n]}" || status=$?
  unset "node_pid[$n]"
  [ "$status" -eq 0 ] || fail "node $n exited with status $status"
  tail -n 1 "$work/node-$n.log" | grep -qF "Stopped" || fail "node $n did not log Stopped last"
  if ip -n "${ns_of[$n]}" link show ostrell0 >/dev/null 2>&1; then
    fail "ostrell0 of node $n still exists after it exited"
  fi
done
echo "ok: all three exited 0 after Stopped, no ostrell0 left"

echo "PASSED: mesh_namespaces_test"
