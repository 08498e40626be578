// The least a node linked over TCP adds to a ping: each side moves packets between a TUN device and
// one TCP connection (each packet behind its length in two bytes), on one thread, with no
// encryption, no routing and no batching. A ping through two of these over a veth pair is the
// floor under a ping through two nodes on the same machine.
//
// Usage: tun_tcp_relay listen|dial ADDRESS PORT TUN_NAME
// Runs until the connection ends or it is killed; the caller gives the device its address.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "socket_util.hpp"

namespace {

constexpr std::size_t kMaxPacket = 65535;

int fail(const char* what) {
  std::fprintf(stderr, "tun_tcp_relay: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int openTun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes each whole frame in `rx` to the device and keeps the rest for the next read. A packet the
// device refuses (one that arrives before it is up, say) is dropped.
void deliverFrames(int tun, std::vector<std::uint8_t>& rx, std::size_t& held) {
  std::size_t at = 0;
  while (held - at >= 2) {
    const std::size_t length = std::size_t{rx[at]} << 8 | rx[at + 1];
    if (held - at - 2 < length) break;
    (void)!write(tun, rx.data() + at + 2, length);
    at += 2 + length;
  }
  std::memmove(rx.data(), rx.data() + at, held - at);
  held -= at;
}

int relay(int tun, int conn) {
  std::vector<std::uint8_t> tx(2 + kMaxPacket), rx(2 * (2 + kMaxPacket));
  std::size_t held = 0;
  std::array<pollfd, 2> fds{{{tun, POLLIN, 0}, {conn, POLLIN, 0}}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(tun, tx.data() + 2, kMaxPacket);
      if (n < 0) return fail("reading the device");
      tx[0] = static_cast<std::uint8_t>(n >> 8);
      tx[1] = static_cast<std::uint8_t>(n);
      if (!bench::writeAll(conn, tx.data(), 2 + static_cast<std::size_t>(n))) return 0;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(conn, rx.data() + held, rx.size() - held);
      if (n <= 0) return 0;
      held += static_cast<std::size_t>(n);
      deliverFrames(tun, rx, held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in6 address{};
  const std::string mode = argc == 5 ? argv[1] : "";
  if ((mode != "listen" && mode != "dial") || !bench::parseAddress(argv[2], argv[3], address)) {
    std::fprintf(stderr, "usage: tun_tcp_relay listen|dial ADDRESS PORT TUN_NAME\n");
    return 2;
  }
  const int tun = openTun(argv[4]);
  if (tun < 0) return fail("opening the TUN device");
  const int conn = mode == "listen" ? bench::acceptOne(address) : bench::connectTo(address);
  if (conn < 0) return fail(mode == "listen" ? "accepting the connection" : "connecting");
  return relay(tun, conn);
}
