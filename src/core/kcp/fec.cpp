/*
 * Adds parity packets to groups of data packets, so that lost ones can be rebuilt without a
 * resend. The encoder numbers and copies each packet, and the one that fills a group yields the
 * parity, which the caller must read before a later group overwrites it. The decoder passes data
 * on at once and also files it by group until enough shards are there to reconstruct the rest.
 * Both rely on the sequence number giving the group by division by kTotal and the place in it by
 * remainder.
 */
#include "src/core/kcp/fec.hpp"

#include <algorithm>
#include <utility>

#include "corbel/types/fatal.hpp"
#include "src/core/kcp/little_endian.hpp"

namespace ostrelld::core::kcp {
namespace {

std::uint32_t after(std::uint32_t id, std::uint32_t count) {
  // The sum is made in 64 bits, so it cannot overflow before the remainder is taken.
  return static_cast<std::uint32_t>((std::uint64_t{id} + count) % kFecSeqWrap);
}

constexpr std::size_t kShardRoom = kFecMaxPacket - kFecHeader;

}  // namespace

fecEncoder::fecEncoder(const reedSolomon& code, std::chrono::milliseconds parityWindow)
    : code_(code), parityWindow_(parityWindow) {}

std::size_t fecEncoder::encode(std::span<std::uint8_t> packet, fecClock::time_point now) {
  if (packet.size() < kFecDataHeader || packet.size() > kFecMaxPacket) {
    corbel::types::fatal("FEC data packet of a size the KCP engine never makes");
  }
  // The shard starts at the size field, so parity covers the size too and a rebuilt shard tells
  // its own length. The size counts its own two bytes: 100 bytes of payload give 102.
  const std::size_t shardLength = packet.size() - kFecHeader;
  writeU32(packet.data(), next_);
  writeU16(packet.data() + 4, kFecData);
  writeU16(packet.data() + kFecHeader, static_cast<std::uint16_t>(shardLength));
  next_ = after(next_, 1);

  // Only the value from the packet that fills the group is used, so what decides on parity is the
  // gap between the last two packets, not the age of the group.
  const bool inTime = filled_ == 0 || now - previous_ < parityWindow_;
  previous_ = now;
  auto& shard = shards_[filled_++];
  std::copy(packet.begin() + kFecHeader, packet.end(), shard.begin());
  // Zeros behind the shard up to the group's longest so far, and behind the longest for later.
  std::fill(shard.begin() + shardLength, shard.begin() + std::max(longest_, shardLength), 0);
  // The buffers still hold bytes of earlier groups, so a new longest shard means zeroing the
  // others up to its length: after shards of 50 and 80 bytes, the first is cleared from 50 to 80.
  if (shardLength > longest_) {
    for (std::size_t i = 0; i + 1 < filled_; ++i) {
      std::fill(shards_[i].begin() + longest_, shards_[i].begin() + shardLength, 0);
    }
    longest_ = shardLength;
  }
  if (filled_ < reedSolomon::kData) return 0;

  filled_ = 0;
  const std::size_t length = std::exchange(longest_, 0);
  if (!inTime) {
    // The parity ids are used up all the same, so the next group starts at index 0.
    next_ = after(next_, reedSolomon::kParity);
    return 0;
  }
  std::array<const std::uint8_t*, reedSolomon::kData> data{};
  std::array<std::uint8_t*, reedSolomon::kParity> out{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = shards_[i].data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    writeU32(parity_[i].data(), next_);
    writeU16(parity_[i].data() + 4, kFecParity);
    next_ = after(next_, 1);
    out[i] = parity_[i].data() + kFecHeader;
  }
  code_.encode(data, out, length);
  parityLength_ = kFecHeader + length;
  return reedSolomon::kParity;
}

std::span<const std::uint8_t> fecEncoder::parity(std::size_t i) const {
  return std::span(parity_.at(i)).first(parityLength_);
}

fecDecoder::fecDecoder(const reedSolomon& code, std::chrono::milliseconds expiry)
    : code_(code), expiry_(expiry) {}

fecDecoder::output fecDecoder::decode(std::span<const std::uint8_t> packet,
                                      fecClock::time_point now) {
  output out;
  if (packet.size() < kFecHeader) return out;
  const std::uint32_t seq = readU32(packet.data());
  const std::uint16_t kind = readU16(packet.data() + 4);
  if (kind != kFecData && kind != kFecParity) {
    // Not FEC at all: bare KCP segments, except the kind kept for padding.
    if (kind != 0xF3) out.kcp[out.count++] = packet;
    return out;
  }
  const std::span<const std::uint8_t> shard = packet.subspan(kFecHeader);
  if (kind == kFecData) {
    if (packet.size() < kFecDataHeader) return out;
    const std::size_t size = readU16(packet.data() + kFecHeader);
    if (size < 2 || size > shard.size()) return out;
    // Data is delivered before its group is looked at, so a late or repeated packet is passed on
    // as well. A size of 2 is an empty payload, which delivers nothing but still counts as a
    // shard.
    if (size > 2) out.kcp[out.count++] = shard.subspan(2, size - 2);
  }
  const std::size_t index = seq % reedSolomon::kTotal;
  // A packet in a slot of the other kind belongs to no group this code can use.
  if ((kind == kFecData) != (index < reedSolomon::kData) || shard.size() > kShardRoom) return out;
  group& g = groupFor(seq / reedSolomon::kTotal, now);
  // A finished group keeps its place in the table, so its late shards are ignored here instead of
  // starting a new group.
  if (!g.done && !g.present[index]) store(g, index, shard, out);
  return out;
}

fecDecoder::group& fecDecoder::groupFor(std::uint32_t id, fecClock::time_point now) {
  for (group& g : groups_) {
    // Age runs from the group's first packet, not its latest. An expired group is given up even if
    // its id matches, and the shard then starts it afresh.
    if (g.used && now - g.since > expiry_) g.used = false;
    if (g.used && g.id == id) return g;
  }
  // A free slot, else the oldest group's.
  group* slot = &groups_.front();
  for (group& g : groups_) {
    if (!g.used) {
      slot = &g;
      break;
    }
    if (g.since < slot->since) slot = &g;
  }
  slot->id = id;
  slot->used = true;
  slot->done = false;
  slot->since = now;
  // The shard bytes are left as they are, because the flags and lengths alone say what is valid.
  slot->present.reset();
  slot->lengths.fill(0);
  return *slot;
}

void fecDecoder::store(group& g, std::size_t index, std::span<const std::uint8_t> shard,
                       output& out) {
  // The storage is allocated on the group's first use and kept for later ones. The copy below
  // relies on decode having refused shards larger than kShardRoom.
  if (g.bytes.empty()) g.bytes.resize(reedSolomon::kTotal * kShardRoom);
  const auto slot = [&g](std::size_t i) { return g.bytes.data() + i * kShardRoom; };
  std::copy(shard.begin(), shard.end(), slot(index));
  g.lengths[index] = static_cast<std::uint16_t>(shard.size());
  g.present.set(index);

  std::size_t dataPresent = 0;
  for (std::size_t i = 0; i < reedSolomon::kData; ++i) dataPresent += g.present[i];
  if (dataPresent == reedSolomon::kData) {
    g.done = true;
    return;
  }
  // Any kData shards of a group, data or parity, are enough to rebuild it; with fewer, it waits.
  if (g.present.count() < reedSolomon::kData) return;

  std::size_t length = 0;
  for (std::size_t i = 0; i < reedSolomon::kTotal; ++i) {
    if (g.present[i]) length = std::max<std::size_t>(length, g.lengths[i]);
  }
  std::array<std::uint8_t*, reedSolomon::kTotal> shards{};
  for (std::size_t i = 0; i < reedSolomon::kTotal; ++i) {
    shards[i] = slot(i);
    // Shards arrive without padding, so the zeros the encoder worked with are put back first;
    // stale bytes here would spoil the result.
    if (g.present[i]) std::fill(slot(i) + g.lengths[i], slot(i) + length, 0);
  }
  code_.reconstruct(shards, g.present, length);
  g.done = true;
  for (std::size_t i = 0; i < reedSolomon::kData; ++i) {
    if (g.present[i]) continue;
    // This size comes out of the reconstruction, so it is checked against the shard length before
    // a span is made from it. Shards that had arrived were delivered by decode and are skipped.
    const std::size_t size = readU16(slot(i));
    if (size > 2 && size <= length) out.kcp[out.count++] = std::span(slot(i) + 2, size - 2);
  }
}

}  // namespace ostrelld::core::kcp
