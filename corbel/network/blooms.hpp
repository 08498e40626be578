// Per-neighbour bloom filters: what each tree neighbour can reach, and the multicast of lookups
// along the tree, pruned by those filters. Lives inside the router's actor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "corbel/network/bloom.hpp"
#include "corbel/network/key_map.hpp"
#include "corbel/network/packet_queue.hpp"

namespace corbel::network {

class router;
class peer;

class blooms {
 public:
  // A neighbour whose filter is unchanged is sent it again after this many passes.
  static constexpr std::uint16_t kResendPasses = 3600;

  explicit blooms(network::router& r);

  void _addInfo(const PublicKey& key);
  void _removeInfo(const PublicKey& key);
  void _sendBloom(peer& p);
  bool _isOnTree(const PublicKey& key) const;
  void _doMaintenance();
  void _handleBloom(const peer& p, std::shared_ptr<const bloom> filter);

  // The key as the filters see it: through the configured transform.
  PublicKey xKey(const PublicKey& key) const;

  // Queues a copy of the message (made by `copy`) on the best link of every on-tree neighbour
  // other than `fromKey` whose filter may hold `toKey`.
  void _sendMulticast(const std::function<pqHandle()>& copy, const PublicKey& fromKey,
                      const PublicKey& toKey);

 private:
  struct bloomInfo {
    std::shared_ptr<const bloom> send;
    std::shared_ptr<const bloom> recv;
    std::uint16_t seq = 0;
    bool onTree = false;
    bool zDirty = false;
  };

  void _fixOnTree();
  void _sendAllBlooms();
  std::pair<std::shared_ptr<const bloom>, bool> _getBloomFor(const PublicKey& key, bool keepOnes);
  void _sendToAll(const PublicKey& key, const std::shared_ptr<const bloom>& filter);

  network::router& router_;
  keyMap<bloomInfo> blooms_;
  std::shared_ptr<const bloom> empty_;
  bloom scratch_;  // of _getBloomFor
};

}  // namespace corbel::network
