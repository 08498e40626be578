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

// Whether any of `sockets` has something to read within `timeout`.
template <typename... Socket>
bool readableWithin(std::chrono::milliseconds timeout, Socket&... sockets) {
#ifdef _WIN32
  WSAPOLLFD fds[] = {{sockets.native_handle(), POLLIN, 0}...};
  return WSAPoll(fds, sizeof...(Socket), static_cast<INT>(timeout.count())) > 0;
#else
  pollfd fds[] = {{sockets.native_handle(), POLLIN, 0}...};
  return poll(fds, sizeof...(Socket), static_cast<int>(timeout.count())) > 0;
#endif
}

}  // namespace ostrelld::testing
