// Byte strings written as hex in test tables; spaces are ignored.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "corbel/types/addr.hpp"
#include "corbel/types/byte_pool.hpp"

namespace corbel::network::test {

inline types::Bytes fromHex(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  types::Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// A key or signature whose bytes all equal `b`.
inline types::PublicKey filledKey(std::uint8_t b) {
  types::PublicKey k;
  k.fill(b);
  return k;
}

inline types::Signature filledSig(std::uint8_t b) {
  types::Signature s;
  s.fill(b);
  return s;
}

}  // namespace corbel::network::test
