#include "src/address/address.hpp"

#include <cstddef>

namespace ostrelld::address {
namespace {

constexpr std::size_t kKeyBits = corbel::types::kPublicKeySize * 8;

bool bit(std::span<const std::uint8_t> bytes, std::size_t i) {
  return ((bytes[i / 8] >> (7 - i % 8)) & 1) != 0;
}

void set_bit(std::span<std::uint8_t> bytes, std::size_t i, bool value) {
  const auto mask = static_cast<std::uint8_t>(0x80 >> (i % 8));
  if (value) {
    bytes[i / 8] |= mask;
  } else {
    bytes[i / 8] &= static_cast<std::uint8_t>(~mask);
  }
}

}  // namespace

std::optional<Address> AddrForKey(std::span<const std::uint8_t> key) {
  if (key.size() != corbel::types::kPublicKeySize) return std::nullopt;
  // Working on the inverted key, the leading one bits count the key's leading zeros and the
  // first zero bit (the key's first one bit) separates the count from the bits kept.
  corbel::types::PublicKey inverted;
  for (std::size_t i = 0; i < inverted.size(); ++i) {
    inverted[i] = static_cast<std::uint8_t>(~key[i]);
  }
  Address addr{};
  addr[0] = kPrefix;
  std::size_t ones = 0;
  std::size_t i = 0;
  while (i < kKeyBits && bit(inverted, i)) {
    ++ones;
    ++i;
  }
  // A count of 256 (the all-zero key) wraps to 0 in its one byte.
  addr[1] = static_cast<std::uint8_t>(ones);
  ++i;  // the separator is dropped
  std::size_t out = 2;
  std::uint8_t acc = 0;
  std::size_t filled = 0;
  for (; i < kKeyBits && out < addr.size(); ++i) {
    acc = static_cast<std::uint8_t>((acc << 1) | (bit(inverted, i) ? 1 : 0));
    if (++filled == 8) {
      addr[out++] = acc;
      acc = 0;
      filled = 0;
    }
  }
  return addr;
}

corbel::types::PublicKey GetKey(const Address& addr) {
  // Built inverted (leading ones, a zero separator, the address bits), then flipped back.
  corbel::types::PublicKey key{};
  const std::size_t ones = addr[1];
  for (std::size_t i = 0; i < ones; ++i) set_bit(key, i, true);
  for (std::size_t i = 16; i < addr.size() * 8; ++i) {
    const std::size_t d = ones + 1 + (i - 16);
    if (d >= kKeyBits) break;
    set_bit(key, d, bit(addr, i));
  }
  for (auto& b : key) b = static_cast<std::uint8_t>(~b);
  return key;
}

bool IsValid(const Address& addr) {
  return addr[0] == kPrefix;
}

std::string to_string(const Address& addr) {
  std::array<unsigned, 8> groups{};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g] = static_cast<unsigned>(addr[2 * g] << 8 | addr[2 * g + 1]);
  }
  // The longest run of at least two zero groups (the first on a tie) becomes "::".
  std::size_t best_start = groups.size();
  std::size_t best_len = 1;
  for (std::size_t g = 0; g < groups.size();) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    std::size_t end = g;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - g > best_len) {
      best_start = g;
      best_len = end - g;
    }
    g = end;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (groups[g] >> shift) & 0xf;
      if (nibble != 0 || started || shift == 0) {
        out += kDigits[nibble];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace ostrelld::address
