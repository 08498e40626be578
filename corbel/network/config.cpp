/*
 * Builds the settings by running a list of functions over the defaults. Order also matters to
 * WithTimeScale, which divides whatever the timers hold when it runs.
 */
#include "corbel/network/config.hpp"

#include <utility>

namespace corbel::network {

using namespace std::chrono_literals;

void configDefaults(config& c) {
  c.routerRefresh = 240s;
  c.routerTimeout = 300s;
  c.peerKeepAliveDelay = 1s;
  c.peerTimeout = 3s;
  c.peerMaxMessageSize = 1048576;
  c.bloomTransform = [](const PublicKey& key) { return key; };
  c.pathNotify = [](const PublicKey&) {};
  c.pathTimeout = 60s;
  c.pathThrottle = 1s;
  c.maintenancePeriod = 1s;
}

Option WithBloomTransform(std::function<PublicKey(const PublicKey&)> f) {
  return [f = std::move(f)](config& c) { c.bloomTransform = f; };
}

Option WithPeerMaxMessageSize(std::uint64_t n) {
  return [n](config& c) { c.peerMaxMessageSize = n; };
}

Option WithPathNotify(std::function<void(const PublicKey&)> f) {
  return [f = std::move(f)](config& c) { c.pathNotify = f; };
}

Option WithTimeScale(double factor) {
  // A factor of 10 turns the 240 s refresh into 24 s; it has to be positive. Two such options
  // multiply. The message size limit is not a time and stays as it is.
  return [factor](config& c) {
    for (Duration* d : {&c.routerRefresh, &c.routerTimeout, &c.peerKeepAliveDelay, &c.peerTimeout,
                        &c.pathTimeout, &c.pathThrottle, &c.maintenancePeriod}) {
      *d = std::chrono::duration_cast<Duration>(*d / factor);
    }
  };
}

config makeConfig(const std::vector<Option>& options) {
  config c;
  // The durations and the size limit have no initial values of their own, so this must run before
  // an option reads them.
  configDefaults(c);
  for (const auto& option : options) option(c);
  return c;
}

}  // namespace corbel::network
