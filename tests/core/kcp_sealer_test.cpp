// The AES-256-GCM sealing of KCP datagrams: it opens a published test vector, round-trips with
// fresh nonces, and refuses what is short, altered or sealed under another password.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "src/core/kcp/datagram_sealer.hpp"
#include "tests/network/hex.hpp"

namespace ostrelld::core::kcp {
namespace {

using Bytes = corbel::types::Bytes;
using corbel::network::test::fromHex;

std::array<std::uint8_t, 32> passwordOf(const Bytes& bytes) {
  std::array<std::uint8_t, 32> out{};
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

std::unique_ptr<datagramSealer> sealerFor(const std::array<std::uint8_t, 32>& password) {
  auto sealer = newAesGcmSealer(password);
  EXPECT_TRUE(sealer);
  return std::move(*sealer);
}

// Test case 15 of the GCM specification (AES-256, 96-bit IV, no additional data).
TEST(KcpSealer, OpensThePublishedVector) {
  const auto key =
      passwordOf(fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  const Bytes plain = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  Bytes datagram = fromHex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
  auto sealer = sealerFor(key);
  const auto opened = sealer->open(datagram);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
}

TEST(KcpSealer, RoundTripsAndRefusesWhatIsNotAuthentic) {
  std::array<std::uint8_t, 32> password{};
  password.fill(7);
  auto sealer = sealerFor(password);
  const Bytes packet = fromHex("0000000000f1000600aabbccdd");
  const auto sealed = [&] {
    Bytes datagram(sealer->headroom() + packet.size() + sealer->tailroom());
    std::copy(packet.begin(), packet.end(), datagram.begin() + sealer->headroom());
    sealer->seal(datagram);
    return datagram;
  };
  const Bytes first = sealed(), second = sealed();
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12))
      << "nonce reused";

  Bytes copy = first;
  const auto opened = sealer->open(copy);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), packet);

  std::array<std::uint8_t, 32> other = password;
  other[31] ^= 1;
  auto stranger = sealerFor(other);
  copy = first;
  EXPECT_FALSE(stranger->open(copy).has_value()) << "opened under another password";
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, first.size() - 1}) {
    copy = first;
    copy[at] ^= 0x80;
    EXPECT_FALSE(sealer->open(copy).has_value()) << "altered byte " << at;
  }
  Bytes shortest(27);
  EXPECT_FALSE(sealer->open(shortest).has_value());
  Bytes empty;
  EXPECT_FALSE(sealer->open(empty).has_value());
}

}  // namespace
}  // namespace ostrelld::core::kcp
