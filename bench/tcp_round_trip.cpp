// The kernel's own round trip between two processes over one TCP connection: what a ping through
// two nodes linked over TCP costs at the least, with no node in it. One side echoes, the other
// sends a message of a ping's frame size at a fixed interval and prints the median round trip.
//
// Usage: tcp_round_trip echo ADDRESS PORT
//        tcp_round_trip ping ADDRESS PORT [COUNT=20] [INTERVAL_MS=200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A ping's 64-byte ICMPv6 message in its IPv6 packet, sealed and framed on the link.
constexpr std::size_t kMessageSize = 227;

int fail(const char* what) {
  std::fprintf(stderr, "tcp_round_trip: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool parseAddress(const char* address, const char* port, sockaddr_in6& sa) {
  sa = {};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  return inet_pton(AF_INET6, address, &sa.sin6_addr) == 1;
}

void noDelay(int fd) {
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads or writes (`io`) exactly `n` bytes; false at the end of the stream or on an error.
template <typename Io>
bool moveAll(Io io, int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t moved = io(fd, data, n);
    if (moved <= 0) return false;
    data += moved;
    n -= static_cast<std::size_t>(moved);
  }
  return true;
}

bool readAll(int fd, std::uint8_t* into, std::size_t n) {
  return moveAll(::read, fd, into, n);
}

bool writeAll(int fd, std::uint8_t* from, std::size_t n) {
  return moveAll(::write, fd, from, n);
}

int echo(const sockaddr_in6& at) {
  const int listener = socket(AF_INET6, SOCK_STREAM, 0);
  if (listener < 0) return fail("socket");
  const int one = 1;
  (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return fail("bind");
  if (listen(listener, 1) != 0) return fail("listen");
  const int conn = accept(listener, nullptr, nullptr);
  if (conn < 0) return fail("accept");
  close(listener);
  noDelay(conn);
  std::array<std::uint8_t, kMessageSize> message{};
  while (readAll(conn, message.data(), message.size()) &&
         writeAll(conn, message.data(), message.size())) {
  }
  close(conn);
  return 0;
}

int ping(const sockaddr_in6& to, int count, int intervalMs) {
  const int conn = socket(AF_INET6, SOCK_STREAM, 0);
  if (conn < 0) return fail("socket");
  // The echoing side may still be starting.
  for (int tries = 0; connect(conn, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0;) {
    if (++tries == 50) return fail("connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  noDelay(conn);
  std::array<std::uint8_t, kMessageSize> message{};
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    const auto sent = std::chrono::steady_clock::now();
    if (!writeAll(conn, message.data(), message.size()) ||
        !readAll(conn, message.data(), message.size())) {
      return fail("round trip");
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  }
  close(conn);
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  std::printf("%.3f\n", n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in6 address{};
  if (argc < 4 || !parseAddress(argv[2], argv[3], address)) {
    std::fprintf(stderr,
                 "usage: tcp_round_trip echo ADDRESS PORT\n"
                 "       tcp_round_trip ping ADDRESS PORT [COUNT] [INTERVAL_MS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "echo") return echo(address);
  const int count = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
  const int interval = argc > 5 ? std::max(0, std::atoi(argv[5])) : 200;
  if (mode == "ping") return ping(address, count, interval);
  std::fprintf(stderr, "tcp_round_trip: unknown mode %s\n", mode.c_str());
  return 2;
}
