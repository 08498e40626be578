/*
 * Builds a spanning tree out of signed parent announcements and forwards traffic greedily by the
 * coordinates that tree gives. Each maintenance round settles this node's parent, gossips the
 * announcements a neighbour lacks, then runs the bloom and pathfinding upkeep. Signature requests
 * and their responses supply the candidate parents and the lag of the links; an accepted
 * announcement goes through _update, which replaces the stored info and drops cached paths.
 * Methods with a leading underscore work in the router's actor and share its tables and scratch
 * members without locks; the entry points without one post to it.
 */
#include "corbel/network/router.hpp"

#include <sodium.h>

#include <algorithm>

#include "corbel/network/packet_conn.hpp"
#include "corbel/network/peers.hpp"
#include "corbel/types/fatal.hpp"

namespace corbel::network {

using types::less;

router::router(network::core& c) : actor(c.io), core(c), blooms(*this), pathfinder(*this) {
  candidates_.reserve(1024);
  pathfinder.init();
}

router::~router() = default;

void router::start() {
  actor.act([c = core.shared_from_this()] { c->router->_start(); });
}

void router::_start() {
  mainTimer_.emplace(core.io, core.weak_from_this(), actor,
                     [](network::core& c) { c.router->_doMaintenance(); });
  _doMaintenance();
}

void router::_shutdown() {
  // A maintenance call that is already under way to the actor finds the timer gone and returns
  // without touching anything.
  mainTimer_.reset();
  timers_.clear();
}

void router::_doMaintenance() {
  if (!mainTimer_) return;
  // Becoming root takes two rounds: _fix sets doRoot1_ when it finds no usable parent, and the
  // following round turns that into doRoot2_. Neighbours get the time between to answer the
  // signature requests.
  doRoot2_ = doRoot2_ || doRoot1_;
  _pruneCache();
  _resetCache();
  // Must precede _sendAnnounces, so that a parent chosen in this round is announced in the same
  // round.
  _fix();
  _sendAnnounces();
  blooms._doMaintenance();
  pathfinder._doMaintenance();
  mainTimer_->reset(core.config.maintenancePeriod);
}

// --- links ---------------------------------------------------------------------------------------

void router::addPeer(std::shared_ptr<peer> p) {
  actor.act(p->actor, [p] { p->core->router->_addPeer(p); });
}

void router::removePeer(std::shared_ptr<peer> p) {
  actor.act(p->actor, [p] { p->core->router->_removePeer(p); });
}

void router::_addPeer(const std::shared_ptr<peer>& p) {
  auto& links = peers[p->key];
  // sent_ is kept per key, not per link, so _sendAnnounces would skip these announcements and the
  // new link would not carry them.
  if (!links.empty()) {
    // What the neighbour already has through its other links.
    for (const PublicKey& key : sent_[p->key]) p->sendAnnounce(actor, _announceOf(key));
  } else {
    sent_[p->key];
    blooms._addInfo(p->key);
  }
  links.push_back({p, kInitialLag, false});
  auto req = requests_.find(p->key);
  // A further link reuses the pending request: with the same sequence number and nonce on each
  // link, a response over any of them matches in _handleResponse.
  if (req == requests_.end()) req = requests_.emplace(p->key, _newReq()).first;
  p->sendSigReq(actor, req->second);
  blooms._sendBloom(*p);
}

void router::_removePeer(const std::shared_ptr<peer>& p) {
  auto it = peers.find(p->key);
  if (it == peers.end()) return;
  auto& links = it->second;
  std::erase_if(links, [&](const link& l) { return l.p == p; });
  // State is kept per neighbour key and goes with its last link. The neighbour's entry in infos
  // stays until its timer fires, since it may still be reachable through others.
  if (!links.empty()) {
    for (const link& l : links) blooms._sendBloom(*l.p);
    return;
  }
  peers.erase(it);
  sent_.erase(p->key);
  requests_.erase(p->key);
  responses_.erase(p->key);
  cache_.erase(p->key);
  blooms._removeInfo(p->key);
}

router::link* router::_findLink(const peer& p) {
  auto it = peers.find(p.key);
  if (it == peers.end()) return nullptr;
  for (link& l : it->second) {
    if (l.p.get() == &p) return &l;
  }
  return nullptr;
}

// --- requests and responses ----------------------------------------------------------------------

routerSigReq router::_newReq() const {
  routerSigReq req;
  auto own = infos.find(core.crypto.publicKey);
  // One above the stored announcement, so that an announcement built on this request passes the
  // sequence test in _update; without a stored one the count starts at 1.
  req.seq = (own == infos.end() ? 0 : own->second.seq) + 1;
  randombytes_buf(&req.nonce, sizeof req.nonce);
  return req;
}

void router::_sendReqs() {
  // Responses belong to the requests they answer, so both go together; an old response would carry
  // a sequence number that is already used up.
  requests_.clear();
  responses_.clear();
  for (auto& [key, links] : peers) {
    const routerSigReq req = _newReq();
    requests_[key] = req;
    for (link& l : links) {
      l.responded = false;
      l.p->sendSigReq(actor, req);
    }
  }
}

void router::_handleRequest(const std::shared_ptr<peer>& p, const routerSigReq& req) {
  routerSigRes res;
  static_cast<routerSigReq&>(res) = req;
  res.port = p->port;
  // The signature covers the request, the port and both keys, in the order asker then parent.
  // _useResponse signs the same bytes from the asker's side, which gives the announcement its
  // second signature.
  res.psig = core.crypto.sign(res.bytesForSig(p->key, core.crypto.publicKey).view());
  p->sendSigRes(actor, res);
}

void router::_handleResponse(const std::shared_ptr<peer>& p, const routerSigRes& res,
                             std::chrono::nanoseconds rtt) {
  auto req = requests_.find(p->key);
  const bool matches =
      req != requests_.end() && req->second.seq == res.seq && req->second.nonce == res.nonce;
  if (!matches) return;
  // The first response is kept; further ones over parallel links only serve to measure those
  // links' lag.
  responses_.try_emplace(p->key, res);
  link* l = _findLink(*p);
  if (l == nullptr || l->responded) return;
  l->responded = true;
  if (l->lag == kInitialLag) {
    // The first sample counts double, so a new link has to prove itself: a round trip of 10 ms
    // gives a lag of 20 ms.
    l->lag = 2 * rtt.count();
  } else {
    // A moving average whose new sample is capped at twice the old lag, so one spike raises it by
    // an eighth at most: with a lag of 16 ms, a round trip of 100 ms counts as 32 and gives 14 + 4
    // = 18 ms.
    l->lag = (7 * l->lag) / 8 + std::min<std::int64_t>(rtt.count(), 2 * l->lag) / 8;
  }
}

// --- parent choice -------------------------------------------------------------------------------

std::uint64_t router::rootAndDists::distOf(const PublicKey& key) const {
  for (const auto& [k, d] : dists) {
    if (k == key) return d;
  }
  return kUnreachable;
}

// Follows the parents upwards from `start`, noting each key's distance: a chain A, B, R yields 0,
// 1, 2 and the root R. The root stays empty when the chain loops or reaches a key without info.
// The result lives in up_ and is overwritten by the next call.
const router::rootAndDists& router::_getRootAndDists(const PublicKey& start) {
  rootAndDists& out = up_;
  out.root.reset();
  out.dists.clear();
  PublicKey here = start;
  for (std::uint64_t dist = 0;; ++dist) {
    if (out.distOf(here) != kUnreachable) return out;  // a loop: no root
    auto info = infos.find(here);
    if (info == infos.end()) return out;
    out.dists.emplace_back(here, dist);
    if (info->second.parent == here) {
      out.root = here;
      return out;
    }
    here = info->second.parent;
  }
}

std::uint64_t router::_getCost(const PublicKey& key, std::uint64_t hops) const {
  std::uint64_t best = kUnreachable;
  auto it = peers.find(key);
  if (it == peers.end()) return best;
  // The cheapest link counts: lags of 20 and 50 ms over 3 hops cost 60.
  for (const link& l : it->second) best = std::min(best, lagMillis(l) * hops);
  return best;
}

void router::_fix() {
  const PublicKey& self = core.crypto.publicKey;
  routerInfo own;
  if (auto it = infos.find(self); it != infos.end()) own = it->second;

  PublicKey bestRoot = self;
  PublicKey bestParent = self;
  std::uint64_t bestCost = kUnreachable;

  // The current parent is the one to beat, provided it is still linked and leads to a smaller root
  // key than our own. Otherwise the comparison starts from being root ourselves, at unreachable
  // cost.
  if (peers.contains(own.parent)) {
    const auto& up = _getRootAndDists(self);
    if (up.root && less(*up.root, self)) {
      bestRoot = *up.root;
      bestParent = own.parent;
      bestCost = _getCost(own.parent, up.distOf(*up.root));
    }
  }
  for (const auto& [key, res] : responses_) {
    if (!infos.contains(key)) continue;
    const auto& up = _getRootAndDists(key);
    // A candidate whose own chain runs through this node would close a loop if it became the
    // parent.
    if (!up.root || up.distOf(self) != kUnreachable) continue;
    const std::uint64_t cost = _getCost(key, up.distOf(*up.root) + 1);
    if (less(*up.root, bestRoot)) {
      bestRoot = *up.root;
      bestParent = key;
      bestCost = cost;
      continue;  // the switch rule below compares against this very cost and keeps it
    }
    if (*up.root != bestRoot) continue;
    // Under the same root the current parent is left only during a refresh and for less than half
    // its cost: against 100, 49 wins and 50 does not. This keeps the tree from flapping between
    // similar links. Once another candidate leads, plain lower cost decides.
    if ((refresh_ && 2 * cost < bestCost) || (bestParent != own.parent && cost < bestCost)) {
      bestRoot = *up.root;
      bestParent = key;
      bestCost = cost;
    }
  }

  if (!refresh_ && !doRoot1_ && !doRoot2_ && bestParent == own.parent) return;
  auto res = responses_.find(bestParent);
  if (res != responses_.end() && bestRoot != self && _useResponse(bestParent, res->second)) {
    // adopted the new parent
  } else if (doRoot2_) {
    // The new announcement's sequence number is above the stored one, so a refusal by _update
    // means broken state.
    if (!_becomeRoot()) types::fatal();
  } else {
    doRoot1_ = true;
    return;
  }
  refresh_ = doRoot1_ = doRoot2_ = false;
  // The sequence number the old requests asked for is now used, so the next change of parent needs
  // fresh responses.
  _sendReqs();
}

bool router::_useResponse(const PublicKey& parent, const routerSigRes& res) {
  routerAnnounce ann;
  static_cast<routerSigRes&>(ann) = res;
  ann.key = core.crypto.publicKey;
  ann.parent = parent;
  ann.sig = core.crypto.sign(res.bytesForSig(ann.key, parent).view());
  return _update(ann);
}

// A root is its own parent at port 0. Both signatures would cover the same bytes with the same
// key, so one serves as both.
bool router::_becomeRoot() {
  const PublicKey& self = core.crypto.publicKey;
  routerAnnounce ann;
  static_cast<routerSigReq&>(ann) = _newReq();
  ann.port = 0;
  ann.psig = core.crypto.sign(ann.bytesForSig(self, self).view());
  ann.key = self;
  ann.parent = self;
  ann.sig = ann.psig;
  if (!ann.check()) types::fatal();
  return _update(ann);
}

// --- infos ---------------------------------------------------------------------------------------

bool router::_update(const routerAnnounce& ann) {
  if (auto it = infos.find(ann.key); it != infos.end()) {
    const routerInfo& info = it->second;
    // The higher sequence number wins, then the smaller parent key, then the smaller nonce. Nodes
    // thus settle on the same announcement in whatever order they arrive, and an identical one is
    // refused, which ends the gossip.
    if (ann.seq < info.seq) return false;
    if (ann.seq == info.seq) {
      const bool better =
          less(ann.parent, info.parent) || (ann.parent == info.parent && ann.nonce < info.nonce);
      if (!better) return false;
    }
  }
  // No neighbour has this version yet; clearing the marks makes _sendAnnounces offer it again.
  for (auto& [key, keys] : sent_) keys.erase(ann.key);
  _resetCache();
  infos[ann.key] = ann.getInfo();

  const bool own = ann.key == core.crypto.publicKey;
  auto slot = timers_.find(ann.key);
  if (slot == timers_.end()) {
    slot = timers_
               .try_emplace(ann.key, core.io, core.weak_from_this(), actor,
                            [key = ann.key](network::core& c) { c.router->_infoTimerFired(key); })
               .first;
  }
  // Reached only for an accepted announcement, so repeats of a known one do not prolong an entry's
  // life.
  slot->second.reset(own ? core.config.routerRefresh : core.config.routerTimeout);
  return true;
}

void router::_infoTimerFired(const PublicKey& key) {
  if (key == core.crypto.publicKey) {
    refresh_ = true;
    return;
  }
  timers_.erase(key);  // the expiring timer's state outlives this call
  infos.erase(key);
  // Keys in sent_ must have an info, because _announceOf treats a missing one as fatal.
  for (auto& [k, keys] : sent_) keys.erase(key);
  _resetCache();
}

void router::_handleAnnounce(const std::shared_ptr<peer>& p, const routerAnnounce& ann) {
  auto sent = sent_.find(p->key);
  if (_update(ann)) {
    // The neighbour holds a newer announcement of ours than we do, for instance 9 against our 3.
    // The refresh makes _fix issue one that supersedes it, as _newReq now counts from 9.
    if (ann.key == core.crypto.publicKey) refresh_ = true;
    if (sent != sent_.end()) sent->second.insert(ann.key);
    return;
  }
  if (sent != sent_.end()) sent->second.insert(ann.key);
  const routerAnnounce stored = _announceOf(ann.key);
  // A refused announcement that differs from ours has lost the comparison, so the neighbour is
  // sent the winning one; that is also why it may already be marked as known.
  if (!(stored == ann)) p->sendAnnounce(actor, stored);
}

routerAnnounce router::_announceOf(const PublicKey& key) const {
  auto it = infos.find(key);
  if (it == infos.end()) types::fatal();
  return it->second.getAnnounce(key);
}

void router::_getAncestry(const PublicKey& key, std::vector<PublicKey>& chain) const {
  chain.clear();
  PublicKey here = key;
  for (;;) {
    if (std::find(chain.begin(), chain.end(), here) != chain.end()) break;
    auto info = infos.find(here);
    if (info == infos.end()) break;
    chain.push_back(here);
    here = info->second.parent;
  }
  // The chain is returned root first, so _sendAnnounces sends ancestors before their descendants.
  std::reverse(chain.begin(), chain.end());
}

void router::_sendAnnounces() {
  _getAncestry(core.crypto.publicKey, mine_);
  for (auto& entry : sent_) {
    const PublicKey& neighbour = entry.first;
    keySet& known = entry.second;
    announces_.clear();
    auto take = [&](const std::vector<PublicKey>& keys) {
      for (const PublicKey& key : keys) {
        // The insertion tests and marks in one step, so a key found in both chains is sent once.
        if (known.insert(key).second) announces_.push_back(_announceOf(key));
      }
    };
    take(mine_);
    _getAncestry(neighbour, theirs_);
    take(theirs_);
    if (announces_.empty()) continue;
    auto links = peers.find(neighbour);
    if (links == peers.end()) continue;
    for (const link& l : links->second) {
      for (const routerAnnounce& ann : announces_) l.p->sendAnnounce(actor, ann);
    }
  }
}

// --- traffic and the link side of pathfinding ---------------------------------------------------

void router::sendTraffic(trafficBatch batch) {
  actor.act([c = core.shared_from_this(), batch = std::move(batch)]() mutable {
    router& r = *c->router;
    while (auto tr = batch.pop()) r.pathfinder._handleTraffic(std::move(tr));
    r._flushTraffic();
  });
}

void router::_handleTraffic(trafficBatch batch) {
  while (auto tr = batch.pop()) _routeTraffic(std::move(tr));
  _flushTraffic();
}

void router::_routeTraffic(trafficHandle tr) {
  // Forwarding is tried before the destination is compared: a packet counts as arrived only when
  // no neighbour is closer. _lookup also lowers the watermark inside the packet.
  if (peer* next = _lookup(tr->path, &tr->watermark)) {
    auto out = std::find_if(outbound_.begin(), outbound_.end(),
                            [next](const auto& entry) { return entry.first.get() == next; });
    if (out == outbound_.end()) {
      outbound_.emplace_back(next->shared_from_this(), trafficBatch());
      out = outbound_.end() - 1;
    }
    out->second.push(std::move(tr));
    return;
  }
  if (tr->dest == core.crypto.publicKey) {
    pathfinder._resetTimeout(tr->source);
    local_.push(std::move(tr));
    return;
  }
  core.drops.noRoute.fetch_add(1, std::memory_order_relaxed);
  pathfinder._doBroken(*tr);
}

void router::_flushTraffic() {
  // Each next hop gets its packets in one delivery, in the order they were routed.
  for (auto& [next, batch] : outbound_) next->sendQueued(actor, std::move(batch));
  outbound_.clear();
  if (local_.empty()) return;
  if (auto conn = core.pconn.lock()) {
    conn->handleTraffic(actor, std::move(local_));
  } else {
    local_.clear();
  }
}

// Decodes on the link's actor and posts only the decoded message to the router, because `body`
// need not outlive the call. The captured `self` keeps the link and its core alive until then.
types::Status router::handlePathfinding(peer& from, wirePacketType type,
                                        std::span<const std::uint8_t> body) {
  auto self = from.shared_from_this();
  switch (type) {
    case wirePacketType::typeBloom: {
      auto filter = std::make_shared<bloom>();
      if (auto st = filter->decode(body); !st) return st;
      actor.act(from.actor, [self, filter = std::shared_ptr<const bloom>(std::move(filter))] {
        self->core->router->blooms._handleBloom(*self, filter);
      });
      return types::Status::success();
    }
    case wirePacketType::typePathLookup: {
      auto lookup = makePacket<pathLookup>();
      if (auto st = lookup->decode(body); !st) return st;
      actor.act(from.actor, [self, lookup = std::move(lookup)] {
        router& r = *self->core->router;
        // Lookups travel the tree only.
        if (r.blooms._isOnTree(self->key)) r.pathfinder._handleLookup(*lookup, self->key);
      });
      return types::Status::success();
    }
    case wirePacketType::typePathNotify: {
      auto notify = makePacket<pathNotify>();
      if (auto st = notify->decode(body); !st) return st;
      actor.act(from.actor, [self, notify = std::move(notify)]() mutable {
        self->core->router->pathfinder._handleNotify(std::move(notify));
      });
      return types::Status::success();
    }
    case wirePacketType::typePathBroken: {
      auto broken = makePacket<pathBroken>();
      if (auto st = broken->decode(body); !st) return st;
      actor.act(from.actor, [self, broken = std::move(broken)]() mutable {
        self->core->router->pathfinder._handleBroken(std::move(broken));
      });
      return types::Status::success();
    }
    default:
      return types::Error::ErrUnrecognizedMessage;  // the frame splitter already refused it
  }
}

// --- coordinates ---------------------------------------------------------------------------------

const routerPath& router::_getRootAndPath(const PublicKey& key) {
  // The result is a reference into the cache or, for a key without a root, to uncached_, which the
  // next such call overwrites.
  auto cached = cache_.find(key);
  if (cached != cache_.end() && cached->second.generation == cacheGeneration_) {
    return cached->second.value;
  }
  visited_.clear();
  ports_.clear();
  PublicKey here = key;
  for (;;) {
    if (std::find(visited_.begin(), visited_.end(), here) != visited_.end()) break;
    auto info = infos.find(here);
    if (info == infos.end()) break;
    visited_.push_back(here);
    if (info->second.parent == here) {
      cachedPath& entry = cached != cache_.end() ? cached->second : cache_[key];
      entry.generation = cacheGeneration_;
      entry.value.root = here;
      // Ports were collected from the key upwards and are stored from the root downwards: 4 then 2
      // becomes the path 2, 4.
      entry.value.path.assign(ports_.rbegin(), ports_.rend());
      return entry.value;
    }
    ports_.push_back(info->second.port);
    here = info->second.parent;
  }
  // No root: the key is its own root with empty coordinates, and nothing is cached.
  uncached_.root = key;
  uncached_.path.clear();
  return uncached_;
}

void router::_pruneCache() {
  std::erase_if(cache_,
                [&](const auto& entry) { return entry.second.generation < prunedGeneration_; });
  // After a round at generation 7 the bar is 8, so the next round drops the entries not recomputed
  // since.
  prunedGeneration_ = cacheGeneration_ + 1;
}

std::uint64_t router::_getDist(std::span<const peerPort> coords, const PublicKey& key) {
  const routerPath& there = _getRootAndPath(key);
  const PublicKey root = there.root;
  auto rootInfo = infos.find(root);
  // Turns away a key without a root, which _getRootAndPath reports as its own root although no
  // info says so.
  if (rootInfo == infos.end() || rootInfo->second.parent != root) return kUnreachable;
  if (root != _getRootAndPath(core.crypto.publicKey).root) return kUnreachable;
  const auto& path = there.path;  // cached: references into the cache survive later insertions
  std::size_t common = 0;
  while (common < path.size() && common < coords.size() && path[common] == coords[common]) {
    ++common;
  }
  // Hops up to the common ancestor and down again: 1 4 7 and 1 4 2 9 share two ports, so the
  // distance is 3 + 4 - 4 = 3.
  return coords.size() + path.size() - 2 * common;
}

peer* router::_lookup(std::span<const peerPort> coords, std::uint64_t* watermark) {
  std::uint64_t best = kUnreachable;
  if (watermark != nullptr) {
    const std::uint64_t own = _getDist(coords, core.crypto.publicKey);
    // The distance must shrink strictly at each node, which keeps a packet from circling. With a
    // watermark of 5 and an own distance of 3, 3 is stored and only neighbours at 2 or less
    // qualify.
    if (*watermark <= own) return nullptr;
    *watermark = own;
    best = own;
  }
  candidates_.clear();
  for (const auto& [key, links] : peers) {
    const std::uint64_t dist = _getDist(coords, key);
    if (dist >= best) continue;
    for (const link& l : links) candidates_.push_back({&l, dist, lagMillis(l)});
  }
  if (candidates_.empty()) return nullptr;

  const candidate* choice = &candidates_.front();
  for (const candidate& c : candidates_) {
    if (betterHop(c, *choice)) choice = &c;
  }
  return choice->l->p.get();
}

std::uint64_t router::lagMillis(const link& l) {
  const std::uint64_t ms = static_cast<std::uint64_t>(l.lag) / 1000000;
  // At least 1, since a lag of zero would make the cost zero at any distance.
  return ms == 0 ? 1 : ms;
}

bool router::betterHop(const candidate& c, const candidate& b) {
  const peer& cp = *c.l->p;
  const peer& bp = *b.l->p;
  // Priority decides only between links to the same neighbour, the lower value first. Otherwise
  // distance times lag does: 2 hops at 30 ms (60) beat 3 at 25 ms (75).
  if (cp.key == bp.key && cp.prio != bp.prio) return cp.prio < bp.prio;
  const std::uint64_t cost = c.dist * c.lag;
  const std::uint64_t bestCost = b.dist * b.lag;
  if (cost != bestCost) return cost < bestCost;
  if (c.dist != b.dist) return c.dist < b.dist;
  if (c.lag != b.lag) return c.lag < b.lag;
  return cp.order < bp.order;
}

routerSnapshot router::_snapshot() {
  routerSnapshot s;
  const routerPath& own = _getRootAndPath(core.crypto.publicKey);
  s.root = own.root;
  s.coords = own.path;
  if (auto it = infos.find(core.crypto.publicKey); it != infos.end()) {
    s.parent = it->second.parent;
    s.seq = it->second.seq;
  }
  s.infos = infos.size();
  s.neighbours = peers.size();
  std::vector<PublicKey> chain;
  _getAncestry(core.crypto.publicKey, chain);
  // The first key being its own parent shows that the chain reached a root instead of stopping at
  // a loop or a gap.
  s.chainValid = !chain.empty() && infos.at(chain.front()).parent == chain.front() &&
                 std::all_of(chain.begin(), chain.end(),
                             [this](const PublicKey& key) { return _announceOf(key).check(); });
  return s;
}

}  // namespace corbel::network
