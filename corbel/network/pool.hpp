// The routing layer's process-wide pool of byte buffers for frames and payloads; safe from any
// thread. Each thread keeps a few idle buffers of its own, so a steady flow rarely takes the lock.
#pragma once

#include <cstddef>

#include "corbel/types/byte_pool.hpp"
#include "corbel/types/packet_buffer.hpp"

namespace corbel::network {

// A buffer of length n, reused when one is idle.
types::Bytes allocBytes(std::size_t n);
// Returns a buffer; its capacity is kept for the next allocBytes.
void freeBytes(types::Bytes&& buf);

// Releases the idle buffers and traffic records of the pools: the calling thread's cache and the
// shared pools. For after a burst, and for harnesses that check each run for leaks.
void trimPools();

// Room kept in front of a packet for the headers that layers below put on it in place: the
// session's header and seal, a frame's length, type, paths and keys.
inline constexpr std::size_t kPacketHeadroom = 256;

// A packet of length n from the pool, with `headroom` bytes of room in front.
types::PacketBuffer allocPacket(std::size_t n, std::size_t headroom = kPacketHeadroom);
inline void freePacket(types::PacketBuffer&& packet) {
  freeBytes(packet.release());
}
// Makes `packet` a copy of `bytes` with kPacketHeadroom in front, trading a buffer too small for a
// pooled one that fits.
void setPacket(types::PacketBuffer& packet, std::span<const std::uint8_t> bytes);

}  // namespace corbel::network
