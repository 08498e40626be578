/*
 * Finds tree paths for outgoing packets and holds a packet back until its path is known. A packet
 * without a path waits in rumors_ while _sendLookup spreads a lookup; the answer reaches
 * _handleNotify, which checks the signature, moves the packet into a paths_ entry and routes it. A
 * broken path marks its entry and starts another lookup. Both tables are touched without locks, so
 * the calls must run in the router's actor.
 */
#include "corbel/network/pathfinder.hpp"

#include <vector>

#include "corbel/network/blooms.hpp"
#include "corbel/network/peers.hpp"
#include "corbel/network/router.hpp"
#include "corbel/types/fatal.hpp"

namespace corbel::network {

namespace {

// Wall-clock time rather than the steady clock of the timers: the value is sent as seq, and a node
// that already holds a path ignores a seq not above its own, so the count must carry on across
// restarts.
std::uint64_t unixSeconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

pathfinder::pathfinder(network::router& r) : router_(r) {}

// Signed before use because equal() leaves the signature out: _handleLookup would otherwise reuse
// a matching info_ that carries none.
void pathfinder::init() {
  info_.sign(router_.core.crypto.privateKey);
}

bool pathfinder::_throttled(clock::time_point last) const {
  return clock::now() - last < router_.core.config.pathThrottle;
}

// --- timers --------------------------------------------------------------------------------------

pathfinder::expiry pathfinder::_newExpiry(table which, const PublicKey& key) {
  expiry e;
  // Captures the table and key, not the entry: the expiry is moved into its map afterwards, and
  // the entry may be gone when the timer fires.
  e.timer.emplace(
      router_.core.io, router_.core.weak_from_this(), router_.actor,
      [which, key](network::core& c) { c.router->pathfinder._expiryFired(which, key); });
  _restart(e);
  return e;
}

void pathfinder::_restart(expiry& e) const {
  e.expires = clock::now() + router_.core.config.pathTimeout;
  if (!e.timer->pending()) e.timer->reset(router_.core.config.pathTimeout);
}

void pathfinder::_expiryFired(table which, const PublicKey& key) {
  auto handle = [&](auto& map) {
    auto it = map.find(key);
    if (it == map.end()) return;
    expiry& e = it->second.timer;
    const auto now = clock::now();
    // With a timeout of 60 s, an entry made at 0 and refreshed at 50 expires at 110: the timer
    // fires at 60 and is armed again for the remaining 50.
    if (now < e.expires) {
      e.timer->reset(e.expires - now);
      return;
    }
    map.erase(it);  // a kept packet goes back to its pool with the entry
  };
  if (which == table::paths) {
    handle(paths_);
  } else {
    handle(rumors_);
  }
}

// --- lookups -------------------------------------------------------------------------------------

void pathfinder::_rumorSendLookup(const PublicKey& dest) {
  // Destinations with the same xKey share one rumor, and with it the throttle, the expiry and the
  // single packet slot.
  const PublicKey x = router_.blooms.xKey(dest);
  if (auto it = rumors_.find(x); it != rumors_.end()) {
    if (_throttled(it->second.sendTime)) return;
    it->second.sendTime = clock::now();
    _restart(it->second.timer);
  } else {
    pathRumor rumor;
    rumor.sendTime = clock::now();
    rumor.timer = _newExpiry(table::rumors, x);
    rumors_.emplace(x, std::move(rumor));
  }
  // Comes after the rumor is stored: a lookup matching this node's own xKey can be answered within
  // this call, and _handleNotify refuses a new path without its rumor.
  _sendLookup(dest);
}

// A lookup sent before the bloom filters along the tree knew the destination reached nobody, and
// nothing else would send it again while its packet waits (an answer to a handshake, say, is
// written once): the waiting packet would stay stuck until the rumor expires.
void pathfinder::_doMaintenance() {
  // Collected first: answering a lookup locally may change the rumors.
  std::vector<PublicKey> again;
  for (auto& [key, rumor] : rumors_) {
    if (!rumor.traffic || _throttled(rumor.sendTime)) continue;
    // The expiry is left alone here, so repeated lookups do not prolong the rumor's life.
    rumor.sendTime = clock::now();
    again.push_back(rumor.traffic->dest);
  }
  for (const PublicKey& dest : again) _sendLookup(dest);
}

void pathfinder::_sendLookup(const PublicKey& dest) {
  if (auto it = paths_.find(dest); it != paths_.end()) {
    if (_throttled(it->second.reqTime)) return;
    it->second.reqTime = clock::now();
  }
  pathLookup lookup;
  lookup.source = router_.core.crypto.publicKey;
  lookup.dest = dest;
  lookup.from = router_.ownPath();
  _handleLookup(lookup, router_.core.crypto.publicKey);
}

void pathfinder::_handleLookup(const pathLookup& lookup, const PublicKey& fromKey) {
  router_.blooms._sendMulticast(
      [&lookup] {
        auto copy = makePacket<pathLookup>();
        copy->source = lookup.source;
        copy->dest = lookup.dest;
        copy->from = lookup.from;
        return pqHandle(copy.release());
      },
      fromKey, lookup.dest);
  const PublicKey& self = router_.core.crypto.publicKey;
  // Compared after the transform, so the answer may come from a node whose full key differs from
  // lookup.dest; notify->source tells the asker which one it was.
  if (router_.blooms.xKey(lookup.dest) != router_.blooms.xKey(self)) return;

  auto notify = makePacket<pathNotify>();
  notify->path = lookup.from;
  notify->source = self;
  notify->dest = lookup.source;
  pathNotifyInfo fresh;
  fresh.seq = unixSeconds();
  fresh.path = router_.ownPath();
  if (!info_.equal(fresh)) {
    // Signed at most once per second and per change of the own path.
    fresh.sign(router_.core.crypto.privateKey);
    info_ = std::move(fresh);
  }
  notify->info = info_;
  _handleNotify(std::move(notify));
}

// --- notifications -------------------------------------------------------------------------------

void pathfinder::_handleNotify(pqOwned<pathNotify> notify) {
  if (peer* next = router_._lookup(notify->path, &notify->watermark)) {
    next->sendQueued(router_.actor, pqHandle(notify.release()));
    return;
  }
  if (notify->dest != router_.core.crypto.publicKey) return;

  auto it = paths_.find(notify->source);
  if (it != paths_.end()) {
    pathInfo& known = it->second;
    if (notify->info.seq <= known.seq) return;  // old or repeated news
    // A newer notice for the path already held changes nothing, not even the broken mark: a
    // different path clears that, or the entry expires.
    if (notify->info.path == known.path) return;
    if (!notify->info.checkSig(notify->source)) return;
    _restart(known.timer);
  } else {
    auto rumor = rumors_.find(router_.blooms.xKey(notify->source));
    // Without a rumor nothing here asked for this source, and the notice is dropped before the
    // cost of a signature check.
    if (rumor == rumors_.end() || !notify->info.checkSig(notify->source)) return;
    pathInfo fresh;
    fresh.reqTime = clock::now();
    fresh.timer = _newExpiry(table::paths, notify->source);
    // The rumor may hold a packet for another key with the same xKey; that one stays.
    if (rumor->second.traffic && rumor->second.traffic->dest == notify->source) {
      fresh.traffic = std::move(rumor->second.traffic);
    }
    it = paths_.emplace(notify->source, std::move(fresh)).first;
  }
  pathInfo& entry = it->second;
  entry.path = notify->info.path;
  entry.seq = notify->info.seq;
  entry.broken = false;
  trafficHandle resend = std::move(entry.traffic);
  router_.core.config.pathNotify(PublicKey(notify->source));
  if (resend) {
    if (resend->shared()) {  // still on its way out: routing it again would change it
      trafficHandle copy = allocTraffic();
      copy->copyFrom(*resend);
      resend = std::move(copy);
    }
    resend->watermark = ~std::uint64_t{0};
    _handleTraffic(std::move(resend));
    router_._flushTraffic();
  }
}

// --- traffic -------------------------------------------------------------------------------------

void pathfinder::_handleTraffic(trafficHandle tr) {
  if (auto it = paths_.find(tr->dest); it != paths_.end()) {
    pathInfo& entry = it->second;
    // Used even when marked broken: packets keep the old path until a notice replaces it.
    tr->path = entry.path;
    tr->from = router_.ownPath();
    entry.traffic = tr->share();  // the previously kept one goes back to its pool
    router_._routeTraffic(std::move(tr));
    return;
  }
  _rumorSendLookup(tr->dest);
  auto rumor = rumors_.find(router_.blooms.xKey(tr->dest));
  // _rumorSendLookup leaves a rumor behind even when throttled, so a miss means broken state.
  if (rumor == rumors_.end()) types::fatal();
  if (rumor->second.traffic) router_.core.drops.noRoute.fetch_add(1, std::memory_order_relaxed);
  rumor->second.traffic = std::move(tr);  // the previously held packet goes back to its pool
}

void pathfinder::_doBroken(const traffic& tr) {
  auto broken = makePacket<pathBroken>();
  broken->path = tr.from;
  broken->source = tr.source;
  broken->dest = tr.dest;
  _handleBroken(std::move(broken));
}

void pathfinder::_handleBroken(pqOwned<pathBroken> broken) {
  if (peer* next = router_._lookup(broken->path, &broken->watermark)) {
    next->sendQueued(router_.actor, pqHandle(broken.release()));
    return;
  }
  if (broken->source != router_.core.crypto.publicKey) return;
  auto it = paths_.find(broken->dest);
  if (it == paths_.end()) return;
  it->second.broken = true;
  _sendLookup(broken->dest);
}

// A broken path is not refreshed, so without a new one the entry runs out at the deadline it
// already has.
void pathfinder::_resetTimeout(const PublicKey& key) {
  auto it = paths_.find(key);
  if (it != paths_.end() && !it->second.broken) _restart(it->second.timer);
}

}  // namespace corbel::network
