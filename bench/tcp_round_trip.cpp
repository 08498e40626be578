// The kernel's own round trip between two processes over one TCP connection: what a ping through
// two nodes linked over TCP costs at the least, with no node in it. One side echoes, the other
// sends a message of a ping's frame size at a fixed interval and prints the median round trip.
//
// Usage: tcp_round_trip echo ADDRESS PORT
//        tcp_round_trip ping ADDRESS PORT [COUNT=20] [INTERVAL_MS=200]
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

#include "socket_util.hpp"

namespace {

// A ping's 64-byte ICMPv6 message in its IPv6 packet, sealed and framed on the link.
constexpr std::size_t kMessageSize = 227;

int fail(const char* what) {
  std::fprintf(stderr, "tcp_round_trip: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int echo(const sockaddr_in6& at) {
  const int conn = bench::acceptOne(at);
  if (conn < 0) return fail("accepting the connection");
  std::array<std::uint8_t, kMessageSize> message{};
  while (bench::readAll(conn, message.data(), message.size()) &&
         bench::writeAll(conn, message.data(), message.size())) {
  }
  close(conn);
  return 0;
}

int ping(const sockaddr_in6& to, int count, int intervalMs) {
  const int conn = bench::connectTo(to);
  if (conn < 0) return fail("connect");
  std::array<std::uint8_t, kMessageSize> message{};
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    const auto sent = std::chrono::steady_clock::now();
    if (!bench::writeAll(conn, message.data(), message.size()) ||
        !bench::readAll(conn, message.data(), message.size())) {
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
  if (argc < 4 || !bench::parseAddress(argv[2], argv[3], address)) {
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
