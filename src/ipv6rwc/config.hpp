// Settings of the IPv6 packet adapter.
#pragma once

#include <chrono>
#include <functional>

namespace ostrelld::ipv6rwc {

using Clock = std::chrono::steady_clock;

struct Config {
  // A key is forgotten this long after its last use, and a waiting packet this long after the
  // last write to its address.
  Clock::duration expiry = std::chrono::seconds(120);
  // Where time comes from; the steady clock when empty. It must never go back.
  std::function<Clock::time_point()> now;
};

}  // namespace ostrelld::ipv6rwc
