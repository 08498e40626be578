// A public key used as a network address of the routing layer.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corbel::types {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kPrivateKeySize = 64;  // seed, then public key
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using PrivateKey = std::array<std::uint8_t, kPrivateKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// Lowercase hexadecimal, two digits per byte, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

class Addr {
 public:
  Addr() = default;
  explicit Addr(const PublicKey& key) : key_(key) {}

  static std::string_view Network() { return "ed25519.PublicKey"; }
  std::string String() const { return to_hex(key_); }
  const PublicKey& key() const { return key_; }

  friend auto operator<=>(const Addr&, const Addr&) = default;

 private:
  PublicKey key_{};
};

// True for the canonical encoding of an Ed25519 curve point that is not of small order.
bool IsPublicKeyValid(std::span<const std::uint8_t> key);

// Byte-wise unsigned order of keys: the tree root is the smallest key.
inline bool less(const PublicKey& a, const PublicKey& b) {
  return a < b;
}

}  // namespace corbel::types
