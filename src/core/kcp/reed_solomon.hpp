// The erasure code under a KCP link's forward error correction: the systematic Reed-Solomon code of
// 8 data and 4 parity shards over GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1. Its
// matrix is the 12 x 8 Vandermonde matrix (row r, column c: r^c, 0^0 = 1) times the inverse of its
// top 8 x 8, so the data shards pass unchanged and any 8 of the 12 shards give back the rest. The
// field arithmetic is ISA-L's, which uses the same polynomial.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrelld::core::kcp {

class reedSolomon {
 public:
  static constexpr std::size_t kData = 8;
  static constexpr std::size_t kParity = 4;
  static constexpr std::size_t kTotal = kData + kParity;

  reedSolomon();

  // Row r of the 12 x 8 encoding matrix.
  std::span<const std::uint8_t, kData> row(std::size_t r) const {
    return std::span<const std::uint8_t, kData>(matrix_.data() + r * kData, kData);
  }

  // Computes the parity shards from the data shards; every shard is `length` bytes.
  void encode(const std::array<const std::uint8_t*, kData>& data,
              const std::array<std::uint8_t*, kParity>& parity, std::size_t length) const;

  // Fills in the data shards missing from `present` from 8 shards it has; `shards[i]` points at
  // shard i's `length` bytes, and those of missing data shards are written. False, with nothing
  // written, when fewer than 8 shards are present.
  bool reconstruct(const std::array<std::uint8_t*, kTotal>& shards, std::bitset<kTotal> present,
                   std::size_t length) const;

 private:
  std::array<std::uint8_t, kTotal * kData> matrix_{};
  // ISA-L's expanded multiplication tables for the parity rows: 32 bytes a coefficient.
  std::array<std::uint8_t, 32 * kData * kParity> parityTables_{};
};

}  // namespace ostrelld::core::kcp
