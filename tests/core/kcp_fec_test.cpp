// Forward error correction against kcptun's own packets: our encoding matrix and parity match a
// group captured from kcptun byte for byte, our decoder rebuilds the data from any 8 of a group's
// 12 packets, and hostile packets yield nothing they should not.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "src/core/kcp/fec.hpp"
#include "tests/network/hex.hpp"

namespace ostrelld::core::kcp {
namespace {

using namespace std::chrono_literals;
using Bytes = corbel::types::Bytes;
using corbel::network::test::fromHex;

// One group (8 data and 4 parity packets) that kcptun-client sent with --crypt none
// --datashard 8 --parityshard 4, each datagram whole: 16 bytes of nonce and a CRC32 in front of the
// FEC packet.
constexpr std::array<const char*, 12> kKcptunGroup = {
    "2e5148a6163ae19bdd5a66ee5f05f74c0fe496a7a4f70000f1002a0096177cd551000002966901008c5200008c5200"
    "001000000002040800070000000600000000000100",
    "12ba5bcbe34626ccd7a572f20a86e00a452e9210a5f70000f100280096177cd551000002536c01008d5200008c5200"
    "000e00000002020600070000006d7367303031",
    "39d27a69f859bee6e2f0a3e63ad7469eed4369f4a6f70000f1001a0096177cd55200ff01b36c01008c5200008d5200"
    "0000000000",
    "4a58a8b3c881a6e35609691af4331b4cdc791f6aa7f70000f100280096177cd551000002106f01008e5200008d5200"
    "000e00000002020600070000006d7367303032",
    "6dac66b274a084f29a061a8ff8a1613d1e7f46afa8f70000f1001a0096177cd55200ff01716f01008d5200008e5200"
    "0000000000",
    "c8c79a6c6d745875ee8ba382adeda0944df22741a9f70000f100220096177cd551000002396f01008f5200008e5200"
    "00080000000203000000000000",
    "ae781bbea470227367f010cd2177a9bb0731db91aaf70000f1001a0096177cd55200ff01a26f01008e5200008f5200"
    "0000000000",
    "d29429652f136b7b06f06f6abdd0c9187e79fbceabf70000f100280096177cd551000002ce710100905200008f5200"
    "000e00000002020600070000006d7367303033",
    "3a325e0603e246124842abe1b7a5d514937a2beeacf70000f200580096177cd5e1009eb2cecc0100db520000c85200"
    "008e0000002965970091000000465cd30202891a00",
    "ee6247d5d3ffa7b7e4b13f1b2aba660ddac52c05adf70000f2004d0096177cd55d00db0ef407010028520000c85200"
    "009d0000000ad21d00940000002f60cb7272568400",
    "ca36fe1aacbed7c33cbd5b5e09103515de993290aef70000f200f80096177cd51c006a4f7c5201000b520000c95200"
    "00ee00000074e84c005300000000bdb9fbfbedba00",
    "786e375c5ed4d2c12484f46f5ef3f1caf2f54ce5aff70000f200c60096177cd59900a3cae552010054520000c95200"
    "00e400000079150a0051000000f6d5d00c0cb63300",
};
constexpr std::size_t kKcptunPrefix = 20;

std::vector<Bytes> kcptunGroup() {
  std::vector<Bytes> packets;
  for (const char* hex : kKcptunGroup) {
    const auto datagram = fromHex(hex);
    packets.emplace_back(datagram.begin() + kKcptunPrefix, datagram.end());
  }
  return packets;
}

Bytes kcpBytesOf(const Bytes& dataPacket) {
  const std::size_t size = dataPacket[6] | dataPacket[7] << 8;
  return Bytes(dataPacket.begin() + 8, dataPacket.begin() + 6 + size);
}

// Byte strings in any order, held as text: a multiset of byte vectors trips g++ 12's
// -Wstringop-overread at -O3 (a false report inside std::less).
using Unordered = std::multiset<std::string>;

std::string textOf(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

Unordered collect(fecDecoder& decoder, const std::vector<Bytes>& packets,
                  fecClock::time_point now) {
  Unordered out;
  for (const Bytes& packet : packets) {
    const auto got = decoder.decode(packet, now);
    for (std::size_t i = 0; i < got.count; ++i) out.insert(textOf(got.kcp[i]));
  }
  return out;
}

TEST(KcpFec, MatrixIsTheSystematicVandermondeCode) {
  const reedSolomon code;
  for (std::size_t r = 0; r < reedSolomon::kData; ++r) {
    for (std::size_t c = 0; c < reedSolomon::kData; ++c) EXPECT_EQ(code.row(r)[c], r == c ? 1 : 0);
  }
  const std::array<const char*, 4> parityRows = {"1a84ba33e710c627", "841a33ba10e727c6",
                                                 "ba331a84c627e710", "33ba841a27c610e7"};
  for (std::size_t i = 0; i < parityRows.size(); ++i) {
    const auto row = code.row(reedSolomon::kData + i);
    EXPECT_EQ(Bytes(row.begin(), row.end()), fromHex(parityRows[i])) << "parity row " << i;
  }
}

TEST(KcpFec, EncoderReproducesKcptunsParity) {
  const reedSolomon code;
  fecEncoder encoder(code);
  const auto group = kcptunGroup();
  const auto now = fecClock::now();
  for (std::size_t i = 0; i < reedSolomon::kData; ++i) {
    Bytes packet = group[i];
    const std::size_t parity = encoder.encode(packet, now);
    EXPECT_EQ(parity, i + 1 == reedSolomon::kData ? reedSolomon::kParity : 0u);
    // Our ids start at 0; the rest of the header is kcptun's.
    EXPECT_EQ(Bytes(packet.begin() + 4, packet.end()), Bytes(group[i].begin() + 4, group[i].end()));
    EXPECT_EQ(packet[0], i);
  }
  for (std::size_t i = 0; i < reedSolomon::kParity; ++i) {
    const auto parity = encoder.parity(i);
    const Bytes& theirs = group[reedSolomon::kData + i];
    ASSERT_EQ(parity.size(), theirs.size());
    EXPECT_EQ(Bytes(parity.begin() + 4, parity.end()), Bytes(theirs.begin() + 4, theirs.end()))
        << "parity packet " << i;
    EXPECT_EQ(parity[0], reedSolomon::kData + i);
  }
}

// Every way of losing 4 of the 12 packets (495 of them) still yields all 8 data packets' bytes.
TEST(KcpFec, DecoderRebuildsAnyFourLostPackets) {
  const reedSolomon code;
  const auto group = kcptunGroup();
  Unordered expected;
  for (std::size_t i = 0; i < reedSolomon::kData; ++i)
    expected.insert(textOf(kcpBytesOf(group[i])));

  int cases = 0;
  for (unsigned lost = 0; lost < 1u << reedSolomon::kTotal; ++lost) {
    if (std::popcount(lost) != static_cast<int>(reedSolomon::kParity)) continue;
    std::vector<Bytes> arriving;
    for (std::size_t i = 0; i < reedSolomon::kTotal; ++i) {
      if (!(lost >> i & 1)) arriving.push_back(group[i]);
    }
    fecDecoder decoder(code);
    EXPECT_EQ(collect(decoder, arriving, fecClock::now()), expected) << "lost mask " << lost;
    ++cases;
  }
  EXPECT_EQ(cases, 495);
}

// Our encoder and decoder together, across groups of packets of different lengths, with the last
// data packet of each group lost; late packets of a finished group and duplicates add nothing.
TEST(KcpFec, EncoderAndDecoderAgreeAcrossGroups) {
  const reedSolomon code;
  fecEncoder encoder(code);
  fecDecoder decoder(code);
  auto now = fecClock::now();
  Unordered sent, received;
  for (int n = 0; n < 3 * 8; ++n) {
    Bytes packet(kFecDataHeader + 1 + (n * 97) % 1200);
    for (std::size_t i = kFecDataHeader; i < packet.size(); ++i) packet[i] = std::uint8_t(n + i);
    const std::size_t parity = encoder.encode(packet, now);
    sent.insert(textOf(kcpBytesOf(packet)));
    std::vector<Bytes> arriving;
    if (n % 8 != 7) arriving.push_back(packet);
    for (std::size_t i = 0; i < parity; ++i)
      arriving.emplace_back(encoder.parity(i).begin(), encoder.parity(i).end());
    if (n % 8 == 7) arriving.push_back(arriving.front());  // a duplicate parity packet
    for (auto& got : collect(decoder, arriving, now)) received.insert(got);
    if (n % 8 == 7) {
      EXPECT_TRUE(collect(decoder, {packet}, now).size() == 1)
          << "a late data packet is still KCP's";
    }
    now += 1ms;
  }
  EXPECT_EQ(received, sent);
}

// A group whose 8th packet comes 500 ms or more after the 7th gets no parity, but its parity ids
// are used up: the next group starts at id 12.
TEST(KcpFec, SlowGroupGetsNoParityButKeepsItsIds) {
  const reedSolomon code;
  fecEncoder encoder(code);
  auto now = fecClock::now();
  Bytes packet(kFecDataHeader + 10);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(encoder.encode(packet, now), 0u);
  now += 500ms;
  EXPECT_EQ(encoder.encode(packet, now), 0u);
  encoder.encode(packet, now);
  EXPECT_EQ(packet[0], 12);
  for (int i = 0; i < 6; ++i) encoder.encode(packet, now += 499ms);
  EXPECT_EQ(encoder.encode(packet, now += 499ms), reedSolomon::kParity);
}

TEST(KcpFec, DecoderRefusesMalformedPackets) {
  const reedSolomon code;
  struct Case {
    const char* name;
    const char* hex;
    std::size_t kcpBytes;  // how many the packet should yield, 0 for none
  };
  const std::vector<Case> cases = {
      {"shorter than the header", "0000000000", 0},
      {"data without a size field", "00000000f100", 0},
      {"size field below 2", "00000000f1000100", 0},
      {"size field past the end", "00000000f1000600aabbcc", 0},
      {"size field of 2: no KCP bytes", "00000000f1000200", 0},
      {"data with KCP bytes", "00000000f1000400aabb", 2},
      {"padding kind", "00000000f300aabbccdd", 0},
      {"another kind: bare KCP bytes", "0000000051000000aabb", 10},
      {"parity in a data slot", "00000000f200aabbccdd", 0},
  };
  for (const auto& c : cases) {
    fecDecoder decoder(code);
    const auto got = decoder.decode(fromHex(c.hex), fecClock::now());
    std::size_t total = 0;
    for (std::size_t i = 0; i < got.count; ++i) total += got.kcp[i].size();
    EXPECT_EQ(total, c.kcpBytes) << c.name;
  }
}

// Shards of ever new groups from a peer keep the decoder's memory at its few groups; a group
// drops out once expired, so its late parity rebuilds nothing.
TEST(KcpFec, DecoderKeepsFewGroupsAndExpiresThem) {
  const reedSolomon code;
  const auto group = kcptunGroup();
  fecDecoder decoder(code, 100ms);
  auto now = fecClock::now();
  std::vector<Bytes> firstSeven(group.begin(), group.begin() + 7);
  collect(decoder, firstSeven, now);
  EXPECT_EQ(collect(decoder, {group[8]}, now + 150ms).size(), 0u) << "expired group rebuilt";

  collect(decoder, firstSeven, now);
  for (std::uint32_t id = 0; id < 2 * fecDecoder::kMaxGroups; ++id) {
    Bytes other = group[8];
    other[0] = std::uint8_t(8 + 12 * (id + 1));  // parity slot of another group
    other[1] = std::uint8_t(id);
    collect(decoder, {other}, now);
  }
  EXPECT_EQ(collect(decoder, {group[8]}, now).size(), 0u) << "evicted group rebuilt";
}

}  // namespace
}  // namespace ostrelld::core::kcp
