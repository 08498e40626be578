#include "corbel/network/pool.hpp"

#include <utility>

#include "corbel/network/traffic.hpp"

namespace corbel::network {
namespace {

// Idle buffers kept per size class. Touched buffers stay resident while idle, and a few MB of them
// cover a link's bursts: a larger budget only raised the node's peak memory, at no gain in speed.
constexpr std::size_t kIdleBytesPerClass = 2 << 20;

types::BytePool& pool() {
  // Never destroyed: buffers may still be returned by threads that outlive static destruction.
  static types::BytePool* const instance = new types::BytePool(kIdleBytesPerClass);
  return *instance;
}

using cachedPool = types::ThreadCachedBytePool<pool>;

}  // namespace

types::Bytes allocBytes(std::size_t n) {
  return cachedPool::alloc(n);
}

void freeBytes(types::Bytes&& buf) {
  cachedPool::free(std::move(buf));
}

void trimPools() {
  cachedPool::trim();
  trimTrafficPool();
}

types::PacketBuffer allocPacket(std::size_t n, std::size_t headroom) {
  return types::PacketBuffer(allocBytes(headroom + n), headroom);
}

void setPacket(types::PacketBuffer& packet, std::span<const std::uint8_t> bytes) {
  if (packet.storage().capacity() < kPacketHeadroom + bytes.size()) {
    freePacket(std::move(packet));
    packet = allocPacket(bytes.size());  // prefers an idle buffer that is large enough
  }
  packet.reset(kPacketHeadroom);
  packet.append(bytes);
}

}  // namespace corbel::network
