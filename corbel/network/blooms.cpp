/*
 * Keeps the filter last built for each neighbour and the one last received from it, and prunes
 * multicasts with the received ones. A maintenance pass first reads from the router's tree which
 * neighbours are parent or child, then builds for each of those the union of our own key and what
 * the other tree neighbours reported. Filters are shared and immutable, so a change swaps the
 * pointer. A neighbour that is sent to must still have a link in router_.peers, or the process
 * ends.
 */
#include "corbel/network/blooms.hpp"

#include <algorithm>

#include "corbel/network/peers.hpp"
#include "corbel/network/router.hpp"
#include "corbel/types/fatal.hpp"

namespace corbel::network {

blooms::blooms(network::router& r) : router_(r), empty_(std::make_shared<const bloom>()) {}

void blooms::_addInfo(const PublicKey& key) {
  blooms_[key] = {empty_, empty_, 0, false, false};
}

void blooms::_removeInfo(const PublicKey& key) {
  blooms_.erase(key);
}

void blooms::_sendBloom(peer& p) {
  auto it = blooms_.find(p.key);
  if (it == blooms_.end()) types::fatal();
  p.sendBloom(router_.actor, it->second.send);
}

bool blooms::_isOnTree(const PublicKey& key) const {
  auto it = blooms_.find(key);
  return it != blooms_.end() && it->second.onTree;
}

void blooms::_handleBloom(const peer& p, std::shared_ptr<const bloom> filter) {
  if (auto it = blooms_.find(p.key); it != blooms_.end()) it->second.recv = std::move(filter);
}

PublicKey blooms::xKey(const PublicKey& key) const {
  return router_.core.config.bloomTransform(key);
}

void blooms::_doMaintenance() {
  // Has to come first, as _sendAllBlooms goes by the onTree flags set here.
  _fixOnTree();
  _sendAllBlooms();
}

void blooms::_fixOnTree() {
  const PublicKey& self = router_.core.crypto.publicKey;
  auto own = router_.infos.find(self);
  if (own == router_.infos.end()) types::fatal();
  for (auto& [key, info] : blooms_) {
    const bool wasOn = info.onTree;
    auto theirs = router_.infos.find(key);
    // A tree edge counts in either direction: the neighbour is our parent, or we are its parent.
    info.onTree = own->second.parent == key ||
                  (theirs != router_.infos.end() && theirs->second.parent == self);
    // With send back at empty_, a neighbour that rejoins the tree is sent a filter on that pass,
    // because a fresh one holds at least our own key and so differs.
    if (wasOn && !info.onTree) {
      // Tell the former tree neighbour to forget everything it learned from us.
      info.send = empty_;
      _sendToAll(key, info.send);
    }
  }
}

std::pair<std::shared_ptr<const bloom>, bool> blooms::_getBloomFor(const PublicKey& key,
                                                                   bool keepOnes) {
  auto it = blooms_.find(key);
  if (it == blooms_.end()) types::fatal();
  bloomInfo& info = it->second;
  // Built in scratch memory: a filter that did not change (the usual case) allocates nothing.
  bloom& fresh = scratch_;
  fresh = bloom();
  fresh.addKey(xKey(router_.core.crypto.publicKey));
  for (const auto& [other, otherInfo] : blooms_) {
    // What `key` itself reported is left out, so that its own keys are not echoed back to it.
    if (otherInfo.onTree && other != key) fresh.addFilter(*otherInfo.recv);
  }
  // Stale bits are kept for one pass and only set zDirty; the next pass then calls with keepOnes
  // false and drops them. If send has bits 1 and 5 and fresh only bit 1, this pass returns send
  // unchanged and the next returns bit 1 alone as changed.
  if (keepOnes) {
    const bloom before = fresh;
    fresh.addFilter(*info.send);
    if (!info.zDirty && !(before == fresh)) info.zDirty = true;
  } else {
    info.zDirty = false;
  }
  if (fresh == *info.send) return {info.send, false};
  info.send = std::make_shared<const bloom>(fresh);
  return {info.send, true};
}

void blooms::_sendAllBlooms() {
  for (auto& [key, info] : blooms_) {
    if (!info.onTree) continue;
    auto [filter, changed] = _getBloomFor(key, !info.zDirty);
    ++info.seq;
    if (changed || info.seq >= kResendPasses) {
      _sendToAll(key, filter);
      info.seq = 0;
    }
  }
}

void blooms::_sendToAll(const PublicKey& key, const std::shared_ptr<const bloom>& filter) {
  auto links = router_.peers.find(key);
  if (links == router_.peers.end() || links->second.empty()) types::fatal();
  for (const auto& l : links->second) l.p->sendBloom(router_.actor, filter);
}

void blooms::_sendMulticast(const std::function<pqHandle()>& copy, const PublicKey& fromKey,
                            const PublicKey& toKey) {
  const PublicKey x = xKey(toKey);
  for (const auto& [key, info] : blooms_) {
    if (!info.onTree || key == fromKey || !info.recv->test(x)) continue;
    auto links = router_.peers.find(key);
    if (links == router_.peers.end() || links->second.empty()) types::fatal();
    // The lowest prio value wins, and the first link on a tie.
    const auto best = std::min_element(
        links->second.begin(), links->second.end(),
        [](const router::link& a, const router::link& b) { return a.p->prio < b.p->prio; });
    best->p->sendQueued(router_.actor, copy());
  }
}

}  // namespace corbel::network
