// kcptun's datagram framing with its cipher off (`--crypt none`), for tests that speak to kcptun or
// read the FEC header on the wire, and for the fuzzers.
#pragma once

#include <isa-l/crc.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/core/kcp/datagram_sealer.hpp"
#include "src/core/kcp/fec.hpp"
#include "src/core/kcp/little_endian.hpp"

namespace ostrelld::core::testing {

// kcptun's framing with its cipher off (`--crypt none`): 16 random bytes, then the CRC-32 (IEEE)
// of the FEC packet, little-endian, then the packet in the clear. Tests speak it to kcptun, and
// read the FEC header on the wire through it.
class plainSealer final : public kcp::datagramSealer {
 public:
  static constexpr std::size_t kHead = 20;

  std::size_t headroom() const override { return kHead; }
  std::size_t tailroom() const override { return 0; }
  void seal(std::span<std::uint8_t> datagram) override {
    randombytes_buf(datagram.data(), 16);
    kcp::writeU32(datagram.data() + 16, crcOf(datagram.subspan(kHead)));
  }
  std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> datagram) override {
    if (datagram.size() < kHead ||
        kcp::readU32(datagram.data() + 16) != crcOf(datagram.subspan(kHead))) {
      return std::nullopt;
    }
    return datagram.subspan(kHead);
  }

  // The FEC sequence id of a datagram in this framing.
  static std::optional<std::uint32_t> sequenceOf(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kHead + kcp::kFecHeader) return std::nullopt;
    return kcp::readU32(datagram.data() + kHead);
  }

 private:
  static std::uint32_t crcOf(std::span<const std::uint8_t> bytes) {
    return crc32_gzip_refl(0, bytes.data(), bytes.size());
  }
};

}  // namespace ostrelld::core::testing
