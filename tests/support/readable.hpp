// Waiting, with a time-out, until a socket has something to read: for test peers that drive a
// plain socket by hand.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <chrono>

namespace ostrelld::testing {

template <typename Socket>
bool readableWithin(Socket& socket, std::chrono::milliseconds timeout) {
#ifdef _WIN32
  WSAPOLLFD fd{socket.native_handle(), POLLIN, 0};
  return WSAPoll(&fd, 1, static_cast<INT>(timeout.count())) > 0;
#else
  pollfd fd{socket.native_handle(), POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(timeout.count())) > 0;
#endif
}

}  // namespace ostrelld::testing
