#!/usr/bin/env python3
"""A lossy, slow IP path between two network namespaces, for hosts without the netem qdisc.

Creates two TUN devices, moves one into each namespace and forwards every IP packet from one to the
other after a fixed delay, losing a seeded share of them each way, like
`tc qdisc add dev X root netem delay D loss L` on both ends. The caller gives the devices their
addresses and brings them up once the ready file exists. Runs until killed.

Usage: lossy_tun_relay.py NS_A DEV_A NS_B DEV_B --loss 0.05 --delay-ms 20 --seed 1 --ready FILE
"""
import argparse
import fcntl
import heapq
import os
import random
import select
import struct
import subprocess
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
# Packets held per direction, as netem's default limit: beyond it the path drops at the tail.
LIMIT = 1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def main():
    p = argparse.ArgumentParser()
    p.add_argument("ns_a")
    p.add_argument("dev_a")
    p.add_argument("ns_b")
    p.add_argument("dev_b")
    p.add_argument("--loss", type=float, default=0.05)
    p.add_argument("--delay-ms", type=float, default=20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--ready", required=True)
    a = p.parse_args()

    fds = {}
    for ns, dev in ((a.ns_a, a.dev_a), (a.ns_b, a.dev_b)):
        fds[dev] = open_tun(dev)
        subprocess.run(["ip", "link", "set", "dev", dev, "netns", ns], check=True)
    fd_a, fd_b = fds[a.dev_a], fds[a.dev_b]
    other = {fd_a: fd_b, fd_b: fd_a}
    lose = {fd_a: random.Random(a.seed), fd_b: random.Random(a.seed + 1)}
    held = {fd_a: 0, fd_b: 0}  # by the device the packets go out of
    delay = a.delay_ms / 1000
    queue = []  # (due, order, out fd, packet)
    order = 0
    with open(a.ready, "w") as f:
        f.write("ready\n")

    while True:
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, out, packet = heapq.heappop(queue)
            held[out] -= 1
            try:
                os.write(out, packet)
            except OSError:
                pass  # the device is down: lost, as on a real link
        timeout = max(0.0, queue[0][0] - now) if queue else None
        readable, _, _ = select.select([fd_a, fd_b], [], [], timeout)
        for fd in readable:
            out = other[fd]
            while True:
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if lose[fd].random() < a.loss or held[out] >= LIMIT:
                    continue
                order += 1
                held[out] += 1
                heapq.heappush(queue, (time.monotonic() + delay, order, out, packet))


if __name__ == "__main__":
    main()
