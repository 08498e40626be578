// The QUIC transport's durations and bounds; tests shorten the durations.
#pragma once

#include <chrono>
#include <cstddef>

namespace ostrelld::core {

struct quicSettings {
  // A connection that hears nothing for this long is dropped without a word.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // A silent connection sends a PING this often, so that it outlives the idle time-out.
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(20);
  // How long an incoming connection may take to open its stream and be taken by the accept loop.
  std::chrono::nanoseconds streamWait = std::chrono::seconds(5);
  // How long a link's connection outlives the close of its stream while the peer has not closed
  // its own side.
  std::chrono::nanoseconds closeLinger = std::chrono::seconds(5);
  // Incoming connections of one listener not yet handed to the accept loop (handshaking, or
  // waiting for their stream); Initial packets beyond it are dropped, which bounds what a flood of
  // them costs.
  std::size_t pendingPerListener = 64;
};

}  // namespace ostrelld::core
