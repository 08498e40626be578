// Traffic messages: user datagrams with the destination's tree path and the sender's, and a
// process-wide pool of their records so that steady traffic allocates nothing.
#pragma once

#include <cstdint>
#include <span>

#include "corbel/network/key_map.hpp"
#include "corbel/network/packet_queue.hpp"
#include "corbel/network/wire.hpp"

namespace corbel::network {

class traffic final : public pqPacket {
 public:
  Path path;
  Path from;
  PublicKey source{};
  PublicKey dest{};
  std::uint64_t watermark = ~std::uint64_t{0};
  Bytes payload;

  wirePacketType wireType() const override { return wirePacketType::typeTraffic; }
  const PublicKey& sourceKey() const override { return source; }
  const PublicKey& destKey() const override { return dest; }
  std::size_t size() const override;
  void encode(Bytes& out) const override;
  // Decodes into the record's own buffers; the record changes only on success (ErrDecode).
  types::Status decode(std::span<const std::uint8_t> data);
  // Makes this record an independent copy of `other`, reusing this record's buffers.
  void copyFrom(const traffic& other);
  // Copies `bytes` into the payload, trading a buffer too small for a pooled one that fits.
  void setPayload(std::span<const std::uint8_t> bytes);

  // Back to the pool (payload to the byte pool, paths cleared with their capacity kept).
  void release() override;

  traffic() = default;
};

using trafficHandle = pqOwned<traffic>;

// A record from the pool, with an empty payload buffer from the byte pool.
trafficHandle allocTraffic();

}  // namespace corbel::network
