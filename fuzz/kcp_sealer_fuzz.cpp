// The datagram framings of KCP links, AES-256-GCM and kcptun's framing with its cipher off: hostile
// datagrams open only into the span between the framing's head and tail; the input sealed as a
// packet opens back to itself, under a nonce unlike the last one; an altered byte (outside the
// random filler of the plain framing) or a cut datagram does not open.
//
// Input: byte 0 picks the framing (bit 0), bytes 1 and 2 the byte to alter and bytes 3 and 4 where
// to cut; all of the input is also the hostile datagram, and the rest the packet to seal.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "message_fuzz.hpp"
#include "src/core/kcp/datagram_sealer.hpp"
#include "tests/core/kcp_plain_sealer.hpp"

using namespace ostrelld::core;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::unique_ptr<kcp::datagramSealer> aesGcm() {
  std::array<std::uint8_t, 32> password{};
  password.fill(0x5a);
  auto sealer = kcp::newAesGcmSealer(password);
  FUZZ_CHECK(sealer);
  return std::move(*sealer);
}

// What open gives, if anything, must be the datagram's own bytes between head and tail.
std::optional<Bytes> opened(kcp::datagramSealer& sealer, Bytes datagram) {
  const auto packet = sealer.open(datagram);
  if (!packet) return std::nullopt;
  FUZZ_CHECK(datagram.size() >= sealer.headroom() + sealer.tailroom());
  FUZZ_CHECK(packet->data() == datagram.data() + sealer.headroom());
  FUZZ_CHECK(packet->size() == datagram.size() - sealer.headroom() - sealer.tailroom());
  return Bytes(packet->begin(), packet->end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto aes = aesGcm();
  static testing::plainSealer plain;
  if (size < 5) return 0;
  const bool isPlain = (data[0] & 1) != 0;
  kcp::datagramSealer& sealer = isPlain ? static_cast<kcp::datagramSealer&>(plain) : *aes;
  const std::size_t alterAt = static_cast<std::size_t>(data[1] | data[2] << 8);
  const std::size_t cutAt = static_cast<std::size_t>(data[3] | data[4] << 8);

  // Hostile bytes: a forged GCM tag never authenticates; the plain framing opens when the CRC
  // matches, into its own bytes only.
  const Bytes hostile(data, data + size);
  const auto fromHostile = opened(sealer, hostile);
  if (!isPlain) FUZZ_CHECK(!fromHostile);

  const Bytes packet(data + 5, data + size);
  Bytes sealed(sealer.headroom() + packet.size() + sealer.tailroom());
  std::copy(packet.begin(), packet.end(),
            sealed.begin() + static_cast<std::ptrdiff_t>(sealer.headroom()));
  sealer.seal(sealed);
  FUZZ_CHECK(opened(sealer, sealed) == packet);
  if (!isPlain) {
    // Each seal takes a fresh nonce, across the refills of the sealer's stock too.
    static std::array<std::uint8_t, 12> previous{};
    FUZZ_CHECK(!std::equal(previous.begin(), previous.end(), sealed.begin()));
    std::copy_n(sealed.begin(), previous.size(), previous.begin());
  }

  Bytes altered = sealed;
  const std::size_t at = alterAt % altered.size();
  altered[at] ^= static_cast<std::uint8_t>(1 + (alterAt >> 8) % 255);
  // The plain framing's first 16 bytes are random filler that nothing checks.
  if (!isPlain || at >= 16) FUZZ_CHECK(!opened(sealer, altered));

  const std::size_t cut = cutAt % sealed.size();
  if (!isPlain)
    FUZZ_CHECK(
        !opened(sealer, Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(cut))));
  return 0;
}
