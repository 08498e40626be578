// Packet buffers from and to plain bytes, for comparing payloads in tests.
#pragma once

#include "corbel/types/packet_buffer.hpp"

namespace corbel::network::test {

inline types::PacketBuffer packetOf(types::Bytes bytes) {
  return types::PacketBuffer(std::move(bytes), 0);
}

inline types::Bytes bytesOf(const types::PacketBuffer& packet) {
  return types::Bytes(packet.bytes().begin(), packet.bytes().end());
}

}  // namespace corbel::network::test
