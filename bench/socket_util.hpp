// Plain blocking-socket helpers for the round-trip tools, which measure the kernel with as little
// of their own code as they can.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace bench {

inline bool parseAddress(const char* address, const char* port, sockaddr_in6& sa) {
  sa = {};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  return inet_pton(AF_INET6, address, &sa.sin6_addr) == 1;
}

inline void noDelay(int fd) {
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads or writes (`io`) exactly `n` bytes; false at the end of the stream or on an error.
template <typename Io, typename Byte>
bool moveAll(Io io, int fd, Byte* data, std::size_t n) {
  while (n > 0) {
    const ssize_t moved = io(fd, data, n);
    if (moved <= 0) return false;
    data += moved;
    n -= static_cast<std::size_t>(moved);
  }
  return true;
}

inline bool readAll(int fd, std::uint8_t* into, std::size_t n) {
  return moveAll(::read, fd, into, n);
}

inline bool writeAll(int fd, const std::uint8_t* from, std::size_t n) {
  return moveAll(::write, fd, from, n);
}

// The one connection accepted on `at`, or -1.
inline int acceptOne(const sockaddr_in6& at) {
  const int listener = socket(AF_INET6, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  const int one = 1;
  (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int conn = -1;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
      listen(listener, 1) == 0) {
    conn = accept(listener, nullptr, nullptr);
  }
  close(listener);
  if (conn >= 0) noDelay(conn);
  return conn;
}

// A connection to `to`, tried for 5 s while the listening side may still be starting; or -1.
inline int connectTo(const sockaddr_in6& to) {
  const int conn = socket(AF_INET6, SOCK_STREAM, 0);
  if (conn < 0) return -1;
  for (int tries = 0; connect(conn, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0;) {
    if (++tries == 50) {
      close(conn);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  noDelay(conn);
  return conn;
}

}  // namespace bench
