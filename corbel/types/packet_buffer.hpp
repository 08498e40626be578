// A packet in a byte buffer with room in front of it: a layer below prepends its header in place
// and a layer above strips its own, so a payload travels from the device to the link (and back)
// without being moved. The storage is a plain `Bytes`, so it comes from and goes back to the byte
// pools like any other buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "corbel/types/byte_pool.hpp"

namespace corbel::types {

class PacketBuffer {
 public:
  PacketBuffer() = default;
  // The packet is `storage` from byte `headroom` on; `storage` must be at least that long.
  PacketBuffer(Bytes storage, std::size_t headroom)
      : storage_(std::move(storage)), head_(headroom) {}
  PacketBuffer(PacketBuffer&& other) noexcept
      : storage_(std::move(other.storage_)), head_(std::exchange(other.head_, 0)) {}
  PacketBuffer& operator=(PacketBuffer&& other) noexcept {
    storage_ = std::move(other.storage_);
    head_ = std::exchange(other.head_, 0);
    return *this;
  }
  // A copy has its own buffer, with the same headroom.
  PacketBuffer(const PacketBuffer&) = default;
  PacketBuffer& operator=(const PacketBuffer&) = default;

  std::uint8_t* data() { return storage_.data() + head_; }
  const std::uint8_t* data() const { return storage_.data() + head_; }
  std::size_t size() const { return storage_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<std::uint8_t> bytes() { return {data(), size()}; }
  std::span<const std::uint8_t> bytes() const { return {data(), size()}; }
  operator std::span<const std::uint8_t>() const { return bytes(); }

  // Packets are equal when their bytes are, whatever room they have around them.
  friend bool operator==(const PacketBuffer& a, const PacketBuffer& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

  // Free bytes in front of the packet.
  std::size_t headroom() const { return head_; }
  // Bytes the packet can grow by at its end without a new buffer.
  std::size_t tailroom() const { return storage_.capacity() - storage_.size(); }

  // Grows the packet by `n` bytes at its front (needs `n <= headroom()`) and returns them.
  std::span<std::uint8_t> prepend(std::size_t n) {
    head_ -= n;
    return {data(), n};
  }
  // Drops the first `n` bytes (needs `n <= size()`); they become headroom.
  void consume(std::size_t n) { head_ += n; }
  // Sets the packet's length, keeping its front; new bytes are unset.
  void resize(std::size_t n) { storage_.resize(head_ + n); }
  // Copies `bytes` (which must not lie in this packet) to the end of the packet.
  void append(std::span<const std::uint8_t> bytes) { append_bytes(storage_, bytes); }
  // Makes the packet empty with `headroom` bytes in front (needs storage that long).
  void reset(std::size_t headroom) {
    storage_.resize(headroom);
    head_ = headroom;
  }

  // The whole buffer, headroom included, for handing back to a pool; leaves this empty.
  Bytes release() {
    head_ = 0;
    return std::move(storage_);
  }
  const Bytes& storage() const { return storage_; }
  // For encoders that append: bytes appended to it extend the packet.
  Bytes& storage() { return storage_; }

 private:
  Bytes storage_;
  std::size_t head_ = 0;
};

}  // namespace corbel::types
