// The pathfinder: finds and keeps the tree paths of the destinations this node sends to. A lookup
// spreads along the tree, pruned by bloom filters; the destination answers with its signed path;
// a broken path makes the sender look again. Lives inside the router's actor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "corbel/actor/actor_timer.hpp"
#include "corbel/network/key_map.hpp"
#include "corbel/network/path_messages.hpp"
#include "corbel/network/traffic.hpp"

namespace corbel::network {

class router;
class core;

class pathfinder {
 public:
  using clock = std::chrono::steady_clock;

  explicit pathfinder(network::router& r);
  // Signs the first own info (seq 0, empty path).
  void init();

  void _rumorSendLookup(const PublicKey& dest);
  void _sendLookup(const PublicKey& dest);
  void _handleLookup(const pathLookup& lookup, const PublicKey& fromKey);
  void _handleNotify(pqOwned<pathNotify> notify);
  void _handleBroken(pqOwned<pathBroken> broken);
  void _handleTraffic(trafficHandle tr);
  void _doBroken(const traffic& tr);
  void _resetTimeout(const PublicKey& key);
  // Once per maintenance pass: lookups that hold a packet are sent again (throttled).
  void _doMaintenance();

  // What tests and tools can see.
  bool _hasPath(const PublicKey& key) const { return paths_.contains(key); }
  const Path* _pathOf(const PublicKey& key) const {
    auto it = paths_.find(key);
    return it == paths_.end() ? nullptr : &it->second.path;
  }

 private:
  // Entries expire at `expires`; their timer re-arms itself while that moves later, so that
  // keeping a path alive on every received packet costs only a store.
  struct expiry {
    clock::time_point expires;
    std::optional<actor::ActorTimer<network::core>> timer;
  };
  struct pathInfo {
    Path path;
    std::uint64_t seq = 0;
    clock::time_point reqTime;
    expiry timer;
    trafficHandle
        traffic;  // the last packet sent this way (shared, not copied), to re-send on a new path
    bool broken = false;
  };
  struct pathRumor {
    trafficHandle traffic;  // the latest packet waiting for this lookup
    clock::time_point sendTime;
    expiry timer;
  };
  enum class table { paths, rumors };

  expiry _newExpiry(table which, const PublicKey& key);
  void _restart(expiry& e) const;
  void _expiryFired(table which, const PublicKey& key);
  bool _throttled(clock::time_point last) const;

  network::router& router_;
  pathNotifyInfo info_;
  keyMap<pathInfo> paths_;
  keyMap<pathRumor> rumors_;
};

}  // namespace corbel::network
