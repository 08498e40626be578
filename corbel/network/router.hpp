// The spanning-tree router: signed parent relations, the infos of the node's own chain and its
// neighbours' chains, parent choice, and the tree coordinates that greedy forwarding uses. One
// actor; the bloom filters and the pathfinder live inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/actor_timer.hpp"
#include "corbel/network/blooms.hpp"
#include "corbel/network/core.hpp"
#include "corbel/network/key_map.hpp"
#include "corbel/network/pathfinder.hpp"
#include "corbel/network/router_messages.hpp"

namespace corbel::network {

class peer;

// The cached tree coordinates of one key.
struct routerPath {
  PublicKey root{};
  Path path;
};

// What a test or a simulation can read of a router's state.
struct routerSnapshot {
  PublicKey root{};
  PublicKey parent{};
  Path coords;
  std::uint64_t seq = 0;
  std::size_t infos = 0;
  std::size_t neighbours = 0;
  bool chainValid = false;  // every info from here to the root is signed by both ends
};

class router {
 public:
  // A link as the router sees it.
  struct link {
    std::shared_ptr<peer> p;
    std::int64_t lag;  // smoothed round trip, ns; kInitialLag until the first sample
    bool responded;    // answered the current request
  };

  static constexpr std::int64_t kInitialLag = 4294967295;
  static constexpr std::uint64_t kUnreachable = ~std::uint64_t{0};

  explicit router(network::core& c);
  ~router();
  actor::Actor actor;

  // Runs the first maintenance pass at once, then one per maintenance period.
  void start();

  // Delivered by a link when its reading loop starts and ends.
  void addPeer(std::shared_ptr<peer> p);
  void removePeer(std::shared_ptr<peer> p);

  // Inside the actor, after the link decoded (and for responses and announcements checked) them.
  void _handleRequest(const std::shared_ptr<peer>& p, const routerSigReq& req);
  void _handleResponse(const std::shared_ptr<peer>& p, const routerSigRes& res,
                       std::chrono::nanoseconds rtt);
  void _handleAnnounce(const std::shared_ptr<peer>& p, const routerAnnounce& ann);
  void _shutdown();

  // Decodes the bodies of the lookup, notify, broken and bloom messages on the link's
  // side and delivers them to the router.
  types::Status handlePathfinding(peer& from, wirePacketType type,
                                  std::span<const std::uint8_t> body);

  // Locally written datagrams (no sender): the pathfinder gives each a path or holds it.
  void sendTraffic(trafficBatch batch);
  // Inside the actor: traffic messages from a link.
  void _handleTraffic(trafficBatch batch);
  // Forwards a traffic message, delivers it here, or reports it broken. Messages for one link, and
  // those for this node, collect into one delivery each until `_flushTraffic`.
  void _routeTraffic(trafficHandle tr);
  void _flushTraffic();

  // Coordinates and greedy forwarding.
  const routerPath& _getRootAndPath(const PublicKey& key);
  std::uint64_t _getDist(std::span<const peerPort> coords, const PublicKey& key);
  // The link to forward a packet for `coords` on; lowers *watermark to the own distance.
  peer* _lookup(std::span<const peerPort> coords, std::uint64_t* watermark);

  // This node's own tree coordinates.
  const Path& ownPath() { return _getRootAndPath(core.crypto.publicKey).path; }

  routerSnapshot _snapshot();

  // State shared with the bloom filters and the pathfinder (inside the actor only).
  network::core& core;
  keyMap<std::vector<link>> peers;
  keyMap<routerInfo> infos;
  network::blooms blooms;
  network::pathfinder pathfinder;

 private:
  struct rootAndDists {
    std::optional<PublicKey> root;
    std::vector<std::pair<PublicKey, std::uint64_t>> dists;
    std::uint64_t distOf(const PublicKey& key) const;
  };
  using timer = actor::ActorTimer<network::core>;

  void _start();
  void _doMaintenance();
  // Entries are recomputed in place when next asked for, so a steady tree reuses their memory.
  void _resetCache() { ++cacheGeneration_; }
  void _pruneCache();
  void _fix();
  // Valid until the next call (scratch memory reused by every maintenance pass).
  const rootAndDists& _getRootAndDists(const PublicKey& start);
  std::uint64_t _getCost(const PublicKey& key, std::uint64_t hops) const;
  bool _useResponse(const PublicKey& parent, const routerSigRes& res);
  bool _becomeRoot();
  routerSigReq _newReq() const;
  void _sendReqs();
  bool _update(const routerAnnounce& ann);
  void _infoTimerFired(const PublicKey& key);
  // The chain from the root down to `key` (as far as it is known), into `chain`.
  void _getAncestry(const PublicKey& key, std::vector<PublicKey>& chain) const;
  void _sendAnnounces();
  routerAnnounce _announceOf(const PublicKey& key) const;
  link* _findLink(const peer& p);
  void _addPeer(const std::shared_ptr<peer>& p);
  void _removePeer(const std::shared_ptr<peer>& p);

  keyMap<keySet> sent_;
  keyMap<timer> timers_;
  struct cachedPath {
    routerPath value;
    std::uint64_t generation = 0;
  };
  keyMap<cachedPath> cache_;
  std::uint64_t cacheGeneration_ = 1;
  std::uint64_t prunedGeneration_ = 1;  // entries older than this were unused for a whole period
  keyMap<routerSigReq> requests_;
  keyMap<routerSigRes> responses_;
  bool refresh_ = false;
  bool doRoot1_ = false;
  bool doRoot2_ = true;
  std::optional<timer> mainTimer_;  // set from the first maintenance pass until shutdown
  struct candidate {
    const link* l;
    std::uint64_t dist;
    std::uint64_t lag;  // whole milliseconds, at least 1
  };
  static std::uint64_t lagMillis(const link& l);
  // Whether c is a better next hop than b: prio between links to one neighbour, then cost.
  static bool betterHop(const candidate& c, const candidate& b);

  std::vector<std::pair<std::shared_ptr<peer>, trafficBatch>> outbound_;  // of _routeTraffic
  trafficBatch local_;                                                    // of _routeTraffic
  std::vector<candidate> candidates_;                                     // scratch of _lookup
  std::vector<PublicKey> visited_;         // scratch of _getRootAndPath
  rootAndDists up_;                        // scratch of _getRootAndDists
  std::vector<PublicKey> mine_, theirs_;   // scratch of _sendAnnounces
  std::vector<routerAnnounce> announces_;  // scratch of _sendAnnounces
  Path ports_;                             // scratch of _getRootAndPath
  routerPath uncached_;                    // the answer for a key without a root, never cached
};

}  // namespace corbel::network
