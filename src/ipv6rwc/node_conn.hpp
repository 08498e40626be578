// What the IPv6 packet adapter needs of the node core: its own key, key-addressed datagrams in
// both directions, key lookups, the MTU, path notifications and shutdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "corbel/actor/actor.hpp"
#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"

namespace ostrelld::ipv6rwc {

// One datagram read from the core: its length and the key of the node that sent it.
struct readResult {
  std::size_t n = 0;
  corbel::types::PublicKey from{};
};

// The datagrams of a node core whose loop its callers may run on, in forms that never block.
class LoopConn {
 public:
  // Inline storage: a read completes on the packet path, which allocates nothing.
  using batchDone = corbel::actor::Callback<void(corbel::types::Result<std::size_t>)>;
  // One datagram of a batch: its bytes (borrowed for the call) and its destination.
  struct outgoing {
    std::span<const std::uint8_t> datagram;
    corbel::types::PublicKey to{};
  };

  virtual boost::asio::io_context& io() = 0;
  // As NodeConn::ReadBatch, with `done` called on the loop instead of waiting; one read at a time,
  // and the buffers stay the caller's until `done`.
  virtual void AsyncReadBatch(std::span<const std::span<std::uint8_t>> buffers,
                              std::span<readResult> results, batchDone done) = 0;
  // As NodeConn::WriteBatch, from a closure of the actor `from`, which pauses while the core is
  // behind.
  virtual void AsyncWriteBatch(corbel::actor::Actor& from, std::span<const outgoing> batch) = 0;

 protected:
  ~LoopConn() = default;
};

class NodeConn {
 public:
  using PathNotify = std::function<void(const corbel::types::PublicKey&)>;

  virtual ~NodeConn() = default;

  // The node's own public key.
  virtual corbel::types::PublicKey PublicKey() const = 0;
  // Blocks until a datagram arrives; a longer one than `buffer` is cut to fit.
  virtual corbel::types::Result<readResult> ReadFrom(std::span<std::uint8_t> buffer) = 0;
  // Blocks until a datagram arrives, then takes as many waiting ones as there are buffers (at
  // least one): datagram i is cut to buffers[i] and described by results[i]. By default, one read.
  virtual corbel::types::Result<std::size_t> ReadBatch(
      std::span<const std::span<std::uint8_t>> buffers, std::span<readResult> results) {
    auto got = ReadFrom(buffers.front());
    if (!got) return std::move(got).error();
    results.front() = *got;
    return 1;
  }
  using outgoing = LoopConn::outgoing;
  // Many datagrams in one hand-over; delivery is not reported. By default, one write each.
  virtual void WriteBatch(std::span<const outgoing> batch) {
    for (const outgoing& o : batch) (void)WriteTo(o.datagram, o.to);
  }
  virtual corbel::types::Result<std::size_t> WriteTo(std::span<const std::uint8_t> datagram,
                                                     const corbel::types::PublicKey& to) = 0;
  // Asks the routing layer for a path to a node whose key matches `partialKey` on the bits an
  // overlay address carries.
  virtual void SendLookup(const corbel::types::PublicKey& partialKey) = 0;
  // The largest datagram the core carries, at most 65535.
  virtual std::uint64_t MTU() const = 0;
  // `hook` is called with every key the routing layer finds a path to; it replaces any earlier
  // hook, and the core may call it from any thread.
  virtual void SetPathNotify(PathNotify hook) = 0;
  virtual corbel::types::Status ClosePacketConn() = 0;
  // Returns once the core has stopped.
  virtual void Stop() = 0;
  // The forms for callers on the core's loop; null where the core has no loop to offer.
  virtual LoopConn* OnLoop() { return nullptr; }
};

}  // namespace ostrelld::ipv6rwc
