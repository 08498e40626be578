// The KCP transport's durations and bounds; tests shorten the durations.
#pragma once

#include <chrono>
#include <cstddef>

namespace ostrelld::core {

struct kcpSettings {
  // Each end sends a no-op frame this often; a session that hears nothing for `keepAliveTimeout`
  // ends.
  std::chrono::nanoseconds keepAlive = std::chrono::seconds(10);
  std::chrono::nanoseconds keepAliveTimeout = std::chrono::seconds(30);
  // How long an incoming session may take to open its first stream and be taken by the accept loop.
  std::chrono::nanoseconds streamWait = std::chrono::seconds(5);
  // How long a session outlives the close of its last stream while what it sent is unacknowledged,
  // so that the close reaches the peer.
  std::chrono::nanoseconds closeLinger = std::chrono::seconds(5);
  // Incoming sessions of one listener not yet handed to the accept loop; datagrams that would open
  // more are dropped, which bounds what a flood of new source addresses costs.
  std::size_t pendingPerListener = 64;
};

}  // namespace ostrelld::core
