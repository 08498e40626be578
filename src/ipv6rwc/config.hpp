// Settings of the IPv6 packet adapter.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace ostrelld::ipv6rwc {

using Clock = std::chrono::steady_clock;

struct Config {
  // A key is forgotten this long after its last use, and a waiting packet this long after the
  // last write to its address.
  Clock::duration expiry = std::chrono::seconds(120);
  // The packets waiting for their keys' lookups, one per address, take at most this many entries
  // and bytes together: the host could otherwise fill memory by writing to ever new addresses. Past
  // either, the one written longest ago is dropped; the latest one always waits.
  std::size_t waitingPackets = 1024;
  std::size_t waitingBytes = std::size_t{4} << 20;
  // Where time comes from; the steady clock when empty. It must never go back.
  std::function<Clock::time_point()> now;
};

}  // namespace ostrelld::ipv6rwc
