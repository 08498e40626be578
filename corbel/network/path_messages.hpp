// The pathfinder's messages: a lookup multicast along the tree, the signed notification that
// answers it, and the report of a broken path. All three travel through the links' queues.
#pragma once

#include <cstdint>
#include <span>

#include "corbel/network/packet_queue.hpp"
#include "corbel/network/router_messages.hpp"
#include "corbel/network/wire.hpp"

namespace corbel::network {

struct pathLookup final : pqPacket {
  PublicKey source{};
  PublicKey dest{};
  Path from;

  wirePacketType wireType() const override { return wirePacketType::typePathLookup; }
  const PublicKey& sourceKey() const override { return source; }
  const PublicKey& destKey() const override { return dest; }
  std::size_t size() const override;
  void encode(Bytes& out) const override;
  types::Status decode(std::span<const std::uint8_t> data);
};

// What a node signs about itself: when (Unix seconds) and where it sits in the tree.
struct pathNotifyInfo {
  std::uint64_t seq = 0;
  Path path;
  Signature sig{};

  std::size_t size() const;
  void encode(Bytes& out) const;
  bool chop(std::span<const std::uint8_t>& buf);
  // The signed bytes: seq, then path, into `out` (cleared first).
  void bytesForSig(Bytes& out) const;
  void sign(const PrivateKey& key);
  bool checkSig(const PublicKey& key) const;
  // Compares seq and path only.
  bool equal(const pathNotifyInfo& other) const { return seq == other.seq && path == other.path; }
};

struct pathNotify final : pqPacket {
  Path path;
  std::uint64_t watermark = ~std::uint64_t{0};
  PublicKey source{};
  PublicKey dest{};
  pathNotifyInfo info;

  wirePacketType wireType() const override { return wirePacketType::typePathNotify; }
  const PublicKey& sourceKey() const override { return source; }
  const PublicKey& destKey() const override { return dest; }
  std::size_t size() const override;
  void encode(Bytes& out) const override;
  types::Status decode(std::span<const std::uint8_t> data);
};

struct pathBroken final : pqPacket {
  Path path;
  std::uint64_t watermark = ~std::uint64_t{0};
  PublicKey source{};
  PublicKey dest{};

  wirePacketType wireType() const override { return wirePacketType::typePathBroken; }
  const PublicKey& sourceKey() const override { return source; }
  const PublicKey& destKey() const override { return dest; }
  std::size_t size() const override;
  void encode(Bytes& out) const override;
  types::Status decode(std::span<const std::uint8_t> data);
};

}  // namespace corbel::network
