// IPv6 headers and ICMPv6 messages, for the replies the adapter builds itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corbel/types/error.hpp"
#include "src/address/address.hpp"

namespace ostrelld::ipv6rwc {

inline constexpr std::size_t kIPv6HeaderSize = 40;
inline constexpr std::uint8_t kProtocolICMPv6 = 58;
inline constexpr std::uint8_t kICMPv6PacketTooBig = 2;

struct ipv6Header {
  std::uint8_t version = 6;
  std::uint8_t trafficClass = 0;
  std::uint32_t flowLabel = 0;  // the low 20 bits are used
  std::uint16_t payloadLen = 0;
  std::uint8_t nextHeader = 0;
  std::uint8_t hopLimit = 0;
  address::Address src{};
  address::Address dst{};

  std::array<std::uint8_t, kIPv6HeaderSize> Marshal() const;
};

// A whole IPv6 packet (hop limit 255) carrying one ICMPv6 message: type, code, the checksum over
// the IPv6 pseudo-header (RFC 4443), then `body`. Fails when the message would not fit the
// 16-bit payload length.
corbel::types::Result<std::vector<std::uint8_t>> CreateICMPv6(const address::Address& dst,
                                                              const address::Address& src,
                                                              std::uint8_t type, std::uint8_t code,
                                                              std::span<const std::uint8_t> body);

}  // namespace ostrelld::ipv6rwc
