/*
 * Builds complete IPv6 packets around an ICMPv6 message. CreateICMPv6 checks the size, writes the
 * header made by Marshal, lays out the message behind it and fills in the checksum last, since
 * that covers the rest of the message. Multi-byte fields are written high byte first by shifting,
 * whatever the byte order of the host.
 */
#include "src/ipv6rwc/icmpv6.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace ostrelld::ipv6rwc {
namespace {

// Whatever follows these four bytes is the caller's `body`, including the MTU field of a "packet
// too big" message.
constexpr std::size_t kICMPv6HeaderSize = 4;  // type, code, checksum

// Adds `bytes` as big-endian 16-bit words, an odd last byte padded with zero.
std::uint64_t addWords(std::uint64_t sum, std::span<const std::uint8_t> bytes) {
  // The sum can be continued over several spans, but only the last may have an odd length: the
  // padding would shift the words after it. Carries are left in the upper bits for the caller to
  // fold.
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2)
    sum += static_cast<std::uint64_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<std::uint64_t>(bytes[i] << 8);
  return sum;
}

// The Internet checksum of `message` (checksum field zero) behind the pseudo-header of
// source, destination, upper-layer length and next header.
std::uint16_t icmpv6Checksum(const address::Address& src, const address::Address& dst,
                             std::span<const std::uint8_t> message) {
  std::uint64_t sum = addWords(0, src);
  sum = addWords(sum, dst);
  const auto length = static_cast<std::uint32_t>(message.size());
  // The pseudo-header's length has 32 bits, so it is added as two 16-bit words.
  sum += (length >> 16) + (length & 0xffff);
  sum += kProtocolICMPv6;
  sum = addWords(sum, message);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  // The folding repeats because one fold can carry again: 0x2fffe becomes 0x10000, then 1, and the
  // complement is 0xfffe.
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::array<std::uint8_t, kIPv6HeaderSize> ipv6Header::Marshal() const {
  std::array<std::uint8_t, kIPv6HeaderSize> b{};
  // Traffic class and flow label straddle bytes: with version 6, class 0xab and label 0x12345, the
  // first four bytes are 6a b1 23 45.
  b[0] = static_cast<std::uint8_t>(version << 4 | trafficClass >> 4);
  b[1] = static_cast<std::uint8_t>((trafficClass & 0x0f) << 4 | (flowLabel >> 16 & 0x0f));
  b[2] = static_cast<std::uint8_t>(flowLabel >> 8);
  b[3] = static_cast<std::uint8_t>(flowLabel);
  b[4] = static_cast<std::uint8_t>(payloadLen >> 8);
  b[5] = static_cast<std::uint8_t>(payloadLen);
  b[6] = nextHeader;
  b[7] = hopLimit;
  std::copy(src.begin(), src.end(), b.begin() + 8);
  std::copy(dst.begin(), dst.end(), b.begin() + 24);
  return b;
}

// The destination comes before the source; both have the same type, so the compiler won't notice a
// swap.
corbel::types::Result<std::vector<std::uint8_t>> CreateICMPv6(const address::Address& dst,
                                                              const address::Address& src,
                                                              std::uint8_t type, std::uint8_t code,
                                                              std::span<const std::uint8_t> body) {
  const std::size_t length = kICMPv6HeaderSize + body.size();
  // `body` can hold at most 65531 bytes; beyond that the cast to 16 bits below would wrap the
  // payload length.
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    return corbel::types::Failure::text("ICMPv6 message too long: " + std::to_string(length) +
                                        " bytes");
  }
  const ipv6Header header{.version = 6,
                          .trafficClass = 0,
                          .flowLabel = 0,
                          .payloadLen = static_cast<std::uint16_t>(length),
                          .nextHeader = kProtocolICMPv6,
                          .hopLimit = 255,
                          .src = src,
                          .dst = dst};
  std::vector<std::uint8_t> packet(kIPv6HeaderSize + length);
  const auto marshalled = header.Marshal();
  std::copy(marshalled.begin(), marshalled.end(), packet.begin());
  const std::span<std::uint8_t> message = std::span(packet).subspan(kIPv6HeaderSize);
  message[0] = type;
  message[1] = code;
  std::copy(body.begin(), body.end(), message.begin() + kICMPv6HeaderSize);
  // The checksum bytes are still zero from the vector's construction, as the sum requires, so
  // type, code and body must be in place before this and the checksum written after.
  const std::uint16_t checksum = icmpv6Checksum(src, dst, message);
  message[2] = static_cast<std::uint8_t>(checksum >> 8);
  message[3] = static_cast<std::uint8_t>(checksum);
  return packet;
}

}  // namespace ostrelld::ipv6rwc
