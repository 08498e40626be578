// The routing layer's settings, and the options through which its user changes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "corbel/types/addr.hpp"

namespace corbel::network {

using Duration = std::chrono::nanoseconds;
using types::PublicKey;

struct config {
  Duration routerRefresh;
  Duration routerTimeout;
  Duration peerKeepAliveDelay;
  Duration peerTimeout;
  std::uint64_t peerMaxMessageSize;
  std::function<PublicKey(const PublicKey&)> bloomTransform;
  std::function<void(const PublicKey&)> pathNotify;
  Duration pathTimeout;
  Duration pathThrottle;
  // The router's maintenance period; fixed in production, shortened by simulations and tests.
  Duration maintenancePeriod;
};

using Option = std::function<void(config&)>;

// Sets every default; applied first, before the caller's options.
void configDefaults(config& c);

Option WithBloomTransform(std::function<PublicKey(const PublicKey&)> f);
Option WithPeerMaxMessageSize(std::uint64_t n);
Option WithPathNotify(std::function<void(const PublicKey&)> f);

// Divides every protocol timer (maintenance, keep-alive, time-outs, refresh, expiry, throttle) by
// `factor`, so that tests and simulations run the protocol faster than real time.
Option WithTimeScale(double factor);

// The defaults, then each option in order: a later option overrides an earlier one.
config makeConfig(const std::vector<Option>& options);

}  // namespace corbel::network
