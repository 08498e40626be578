// The routing layer's root object: settings, the node's key pair, the router and the peer table.
// Every actor of the layer reaches the others through it.
//
// Lifetime: every closure delivered to the layer's actors holds the core (directly or through a
// link), so the core outlives whatever is still queued for it; timers hold it weakly.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corbel/network/config.hpp"
#include "corbel/network/router_messages.hpp"
#include "corbel/types/error.hpp"

namespace corbel::network {

namespace asio = boost::asio;

class router;
class peers;
class PacketConn;

struct crypto {
  PrivateKey privateKey{};
  PublicKey publicKey{};

  Signature sign(std::span<const std::uint8_t> message) const {
    return network::sign(privateKey, message);
  }
};

// Why datagrams and routing messages were lost: every place that drops one counts it here.
struct dropCounters {
  using counter = std::atomic<std::uint64_t>;
  counter linkQueueFull{0};     // a link's queue was over its limit: its heaviest flow lost one
  counter noRoute{0};           // no next hop, or the held packet of a lookup was replaced
  counter closedLink{0};        // still queued for a link when it ended
  counter oversize{0};          // longer than a link's frame limit
  counter receiveQueueFull{0};  // the reader fell behind and the oldest of the busiest was lost
};

class core : public std::enable_shared_from_this<core> {
 public:
  // Settings from the defaults and `options`; the key pair from the 64-byte `secret` (seed, then
  // public key). ErrBadKey when the public half is not a valid key. Starts the router.
  static types::Result<std::shared_ptr<core>> create(asio::io_context& io,
                                                     std::span<const std::uint8_t> secret,
                                                     const std::vector<Option>& options);

  core(asio::io_context& io, network::config config);
  ~core();
  core(const core&) = delete;
  core& operator=(const core&) = delete;

  asio::io_context& io;
  const network::config config;
  network::crypto crypto;
  std::unique_ptr<network::router> router;
  std::unique_ptr<network::peers> peers;
  std::weak_ptr<PacketConn> pconn;
  mutable dropCounters drops;
};

}  // namespace corbel::network
