// A Bloom filter of public keys: 8192 bits in 128 words, 8 positions per key from MurmurHash3
// x64-128. The positions and the wire form reach peers, so both are fixed exactly.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "corbel/network/wire.hpp"
#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"

namespace corbel::network {

// MurmurHash3 x64-128 as in its public reference: the two 64-bit output words.
std::array<std::uint64_t, 2> murmur3_x64_128(std::span<const std::uint8_t> data,
                                             std::uint32_t seed);

class bloom {
 public:
  static constexpr std::size_t kWords = 128;
  static constexpr std::size_t kBits = kWords * 64;
  static constexpr std::size_t kHashes = 8;

  // The 8 bit positions of a (transformed) key.
  static std::array<std::uint32_t, kHashes> positions(const types::PublicKey& key);

  void addKey(const types::PublicKey& key);
  bool test(const types::PublicKey& key) const;
  void addFilter(const bloom& other);
  const std::array<std::uint64_t, kWords>& words() const { return words_; }

  // Wire form: 16 bytes of zero-word flags, 16 of all-ones flags, then the other words, most
  // significant byte first.
  std::size_t size() const;
  void encode(Bytes& out) const;
  // Fills the filter from exactly one body; ErrDecode (filter untouched) otherwise.
  types::Status decode(std::span<const std::uint8_t> body);

  friend bool operator==(const bloom&, const bloom&) = default;

 private:
  std::array<std::uint64_t, kWords> words_{};
};

}  // namespace corbel::network
