// Traffic messages: user datagrams with the destination's tree path and the sender's, and a
// process-wide pool of their records so that steady traffic allocates nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "corbel/network/key_map.hpp"
#include "corbel/network/packet_queue.hpp"
#include "corbel/network/wire.hpp"
#include "corbel/types/packet_buffer.hpp"

namespace corbel::network {

class traffic final : public pqPacket {
 public:
  Path path;
  Path from;
  PublicKey source{};
  PublicKey dest{};
  std::uint64_t watermark = ~std::uint64_t{0};
  // With room in front for the frame's header, so that a long frame is built around it in place.
  types::PacketBuffer payload;

  wirePacketType wireType() const override { return wirePacketType::typeTraffic; }
  const PublicKey& sourceKey() const override { return source; }
  const PublicKey& destKey() const override { return dest; }
  std::size_t size() const override;
  void encode(Bytes& out) const override;
  // The whole frame, of frame length `length`, built in place around the payload, whose buffer it
  // takes; nothing when the record is shared or the payload lacks the headroom. `scratch` is for
  // the header.
  std::optional<types::PacketBuffer> takeFrame(std::uint64_t length, Bytes& scratch) override;
  // Decodes into the record's own buffers; the record changes only on success (ErrDecode).
  types::Status decode(std::span<const std::uint8_t> data);
  // Decodes the frame body `body`, which lies in `frame`; on success the payload takes `frame`'s
  // buffer (leaving `frame` empty) instead of copying it.
  types::Status decode(types::PacketBuffer& frame, std::span<const std::uint8_t> body);
  // Makes this record an independent copy of `other`, reusing this record's buffers.
  void copyFrom(const traffic& other);
  // Copies `bytes` into the payload, trading a buffer too small for a pooled one that fits.
  void setPayload(std::span<const std::uint8_t> bytes);

  // Back to the pool (payload to the byte pool, paths cleared with their capacity kept) once
  // every owner has let go.
  void release() override;

  // One more owner of this record, without a copy. A shared record is only read: an owner that
  // would change it copies it first.
  pqOwned<traffic> share();
  bool shared() const { return owners_.n.load(std::memory_order_acquire) > 1; }

  traffic() = default;

 private:
  // Everything but the payload.
  void encodeHeader(Bytes& out) const;
  // Decodes everything but the payload and returns the payload's bytes (within `data`); the record
  // changes only on success.
  types::Result<std::span<const std::uint8_t>> decodeHeader(std::span<const std::uint8_t> data);

  friend class trafficBatch;
  // How many owners a pooled record has; a record copied by value has one of its own.
  struct ownerCount {
    ownerCount() = default;
    ownerCount(const ownerCount&) {}
    ownerCount& operator=(const ownerCount&) { return *this; }
    std::atomic<std::uint32_t> n{1};
  };
  traffic* next_ = nullptr;  // the next record of the batch it is in
  ownerCount owners_;
};

using trafficHandle = pqOwned<traffic>;

// Records that travel together, first in first out: many datagrams per delivery between actors,
// with no container to allocate (the records link themselves). Releases what it still holds.
class trafficBatch {
 public:
  trafficBatch() = default;
  trafficBatch(trafficBatch&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  trafficBatch& operator=(trafficBatch&& other) noexcept {
    if (this != &other) {
      clear();
      head_ = std::exchange(other.head_, nullptr);
      tail_ = std::exchange(other.tail_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  trafficBatch(const trafficBatch&) = delete;
  trafficBatch& operator=(const trafficBatch&) = delete;
  ~trafficBatch() { clear(); }

  void push(trafficHandle tr) {
    traffic* t = tr.release();
    if (tail_ != nullptr) {
      tail_->next_ = t;
    } else {
      head_ = t;
    }
    tail_ = t;
    ++size_;
  }

  // The first record; nothing when empty.
  trafficHandle pop() {
    if (head_ == nullptr) return nullptr;
    traffic* t = std::exchange(head_, head_->next_);
    t->next_ = nullptr;
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    return trafficHandle(t);
  }

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }

  void clear() {
    while (pop()) {
    }
  }

 private:
  traffic* head_ = nullptr;
  traffic* tail_ = nullptr;
  std::size_t size_ = 0;
};

// A record from the pool, with an empty payload and no buffer for it yet.
trafficHandle allocTraffic();
// Releases the idle records of the calling thread's cache and of the shared pool.
void trimTrafficPool();

}  // namespace corbel::network
