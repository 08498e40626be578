// Forward error correction of a KCP link's packets. Every packet the KCP engine sends becomes a
// data packet of a group of 8; after the 8th, 4 parity packets follow, so that the receiver gets
// back any data packet of the group from any 8 of its 12 packets. A packet starts with its
// sequence id (little-endian u32, counted over data and parity packets modulo 4294967292, so that
// the index in the group is the id modulo 12) and its kind (u16: 0xF1 data, 0xF2 parity); a data
// packet then has a u16 size (2 + the length of the KCP bytes that follow), and a parity packet the
// parity of the group's data packets from their size field on, each padded with zeros to the
// longest.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/core/kcp/reed_solomon.hpp"

namespace ostrelld::core::kcp {

using fecClock = std::chrono::steady_clock;

inline constexpr std::size_t kFecHeader = 6;      // sequence id and kind
inline constexpr std::size_t kFecDataHeader = 8;  // and the data packet's size field
inline constexpr std::uint16_t kFecData = 0xF1;
inline constexpr std::uint16_t kFecParity = 0xF2;
// The largest multiple of 12 that a u32 holds: sequence ids wrap there, so groups stay aligned.
inline constexpr std::uint32_t kFecSeqWrap = 4294967292u;
// The longest FEC packet either side handles: a whole datagram's plaintext at most.
inline constexpr std::size_t kFecMaxPacket = 1500;

// The sending side of one session.
class fecEncoder {
 public:
  // Parity is sent for a group only when its 8th data packet comes less than `parityWindow` after
  // the 7th: a group that fills slowly carries old data that KCP will resend anyway.
  explicit fecEncoder(const reedSolomon& code,
                      std::chrono::milliseconds parityWindow = std::chrono::milliseconds(500));

  // `packet` is a whole data packet: kFecDataHeader bytes for its header, then the KCP bytes; at
  // most kFecMaxPacket. Writes the header and returns how many parity packets follow it (0 or 4),
  // to be taken from `parity` before the next call.
  std::size_t encode(std::span<std::uint8_t> packet, fecClock::time_point now);
  std::span<const std::uint8_t> parity(std::size_t i) const;

 private:
  const reedSolomon& code_;
  const std::chrono::milliseconds parityWindow_;
  std::uint32_t next_ = 0;  // the next sequence id
  std::size_t filled_ = 0;  // data packets of the current group so far
  fecClock::time_point previous_{};
  std::size_t longest_ = 0;  // of the group's shards (from the size field on)
  // The group's data shards, zero-padded, then its parity packets.
  std::array<std::array<std::uint8_t, kFecMaxPacket>, reedSolomon::kData> shards_{};
  std::array<std::array<std::uint8_t, kFecMaxPacket>, reedSolomon::kParity> parity_{};
  std::size_t parityLength_ = 0;
};

// The receiving side of one session: hands on each data packet's KCP bytes at once, keeps the
// shards of groups that miss data packets, and rebuilds those once 8 of a group's 12 arrived.
// Memory is bounded: a few groups are kept, the oldest dropped first, and none past `expiry`.
class fecDecoder {
 public:
  static constexpr std::size_t kMaxGroups = 16;

  fecDecoder(const reedSolomon& code,
             std::chrono::milliseconds expiry = std::chrono::milliseconds(3000));

  // The KCP bytes a packet yields: its own, then those of data packets rebuilt with its help. The
  // spans point into the packet and into the decoder, valid until the next call.
  struct output {
    std::array<std::span<const std::uint8_t>, 1 + reedSolomon::kParity> kcp;
    std::size_t count = 0;
  };

  // `packet` is one FEC packet; a packet that is too short or whose size field does not fit yields
  // nothing.
  output decode(std::span<const std::uint8_t> packet, fecClock::time_point now);

 private:
  struct group {
    std::uint32_t id = 0;  // the sequence id divided by 12
    bool used = false;
    bool done = false;  // every data packet arrived or was rebuilt
    fecClock::time_point since{};
    std::bitset<reedSolomon::kTotal> present;
    std::array<std::uint16_t, reedSolomon::kTotal> lengths{};
    std::vector<std::uint8_t> bytes;  // 12 shards of kFecMaxPacket, allocated on first use
  };

  group& groupFor(std::uint32_t id, fecClock::time_point now);
  // Stores shard `index` of `g` and rebuilds the missing data shards once enough arrived.
  void store(group& g, std::size_t index, std::span<const std::uint8_t> shard, output& out);

  const reedSolomon& code_;
  const std::chrono::milliseconds expiry_;
  std::array<group, kMaxGroups> groups_{};
};

}  // namespace ostrelld::core::kcp
