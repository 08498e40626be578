// The queue of messages waiting for a link's writer or for the packet connection's reader. It is
// first in, first out, but keeps per-destination and per-source accounts so that under pressure
// the busiest flow loses its own packets first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corbel/network/wire.hpp"
#include "corbel/types/addr.hpp"
#include "corbel/types/packet_buffer.hpp"

namespace corbel::network {

// A queued message (path lookup, path notify, path broken, traffic).
class pqPacket {
 public:
  virtual ~pqPacket() = default;

  virtual wirePacketType wireType() const = 0;
  virtual const types::PublicKey& sourceKey() const = 0;
  virtual const types::PublicKey& destKey() const = 0;
  // The body length, as for every message.
  virtual std::size_t size() const = 0;
  virtual void encode(Bytes& out) const = 0;
  // The whole frame of frame length `length` without copying the record's bulk, when the record
  // can build it in place; the record is spent then. `scratch` is working memory.
  virtual std::optional<types::PacketBuffer> takeFrame(std::uint64_t length, Bytes& scratch) {
    (void)length;
    (void)scratch;
    return std::nullopt;
  }

  // Runs when the owning handle lets go of the record. Pooled records override it to return to
  // their pool.
  virtual void release() { delete this; }

 protected:
  pqPacket() = default;
  pqPacket(const pqPacket&) = default;
  pqPacket& operator=(const pqPacket&) = default;
};

struct pqRelease {
  void operator()(pqPacket* p) const noexcept { p->release(); }
};

// Owning handles: a record is released, never deleted directly.
template <typename T>
using pqOwned = std::unique_ptr<T, pqRelease>;
using pqHandle = pqOwned<pqPacket>;

template <typename T, typename... A>
pqOwned<T> makePacket(A&&... args) {
  return pqOwned<T>(new T(std::forward<A>(args)...));
}

class packetQueue {
 public:
  using clock = std::chrono::steady_clock;

  struct popped {
    pqHandle packet;
    std::uint64_t size;      // as it was when pushed
    clock::time_point time;  // when it was pushed
  };

  packetQueue() = default;
  packetQueue(const packetQueue&) = delete;
  packetQueue& operator=(const packetQueue&) = delete;
  packetQueue(packetQueue&&) = default;
  packetQueue& operator=(packetQueue&&) = default;

  void push(pqHandle packet) { push(std::move(packet), clock::now()); }
  // With an explicit stamp; stamps are expected not to decrease from one push to the next.
  void push(pqHandle packet, clock::time_point time);
  // The oldest message; nothing when empty.
  std::optional<popped> pop();
  // Releases the oldest message of the heaviest source of the heaviest destination (ties go to
  // the first in heap order); false when empty.
  bool drop();

  // Total body bytes queued.
  std::uint64_t size() const { return size_; }
  bool empty() const { return dests_.empty(); }

 private:
  struct info {
    pqHandle packet;
    std::uint64_t size;
    clock::time_point time;
  };
  struct source {
    types::PublicKey key;
    std::vector<info> infos;  // first in, first out from `head`
    std::size_t head = 0;
    std::uint64_t size = 0;

    bool empty() const { return head == infos.size(); }
    clock::time_point oldest() const { return infos[head].time; }
    info takeFront();
  };
  struct dest {
    types::PublicKey key;
    std::vector<source> sources;  // min-heap by oldest packet
    std::uint64_t size = 0;

    clock::time_point oldest() const { return sources.front().oldest(); }
  };

  info take(std::size_t di, std::size_t si);

  std::vector<dest> dests_;  // min-heap by oldest packet
  std::uint64_t size_ = 0;
  // Emptied records keep their vectors' capacity for the next new flow.
  std::vector<dest> spareDests_;
  std::vector<source> spareSources_;
};

}  // namespace corbel::network
