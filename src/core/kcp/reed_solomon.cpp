/*
 * Builds the encoding matrix once, then uses ISA-L to compute parity and rebuild lost data shards.
 * The constructor derives `matrix_` and expands its parity rows into the tables that `encode`
 * applies. `reconstruct` inverts the matrix rows of 8 present shards and applies just those rows
 * of the inverse that yield missing data. Both are const and work on local arrays.
 */
#include "src/core/kcp/reed_solomon.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>

#include "corbel/types/fatal.hpp"

namespace ostrelld::core::kcp {
namespace {

using Square = std::array<std::uint8_t, reedSolomon::kData * reedSolomon::kData>;

// Exponent 0 gives 1 even for base 0, so row 0 of the Vandermonde matrix is 1, 0, ..., 0; row 2 is
// 1, 2, 4, up to 128.
std::uint8_t power(std::uint8_t base, std::size_t exponent) {
  std::uint8_t result = 1;
  for (std::size_t i = 0; i < exponent; ++i) result = gf_mul(result, base);
  return result;
}

// The inverse of `square` (which the inversion destroys); a singular matrix here is a broken
// invariant, since only independent rows of the encoding matrix are ever inverted.
Square inverse(Square square) {
  Square out{};
  if (gf_invert_matrix(square.data(), out.data(), static_cast<int>(reedSolomon::kData)) != 0) {
    corbel::types::fatal("singular Reed-Solomon submatrix");
  }
  return out;
}

}  // namespace

reedSolomon::reedSolomon() {
  constexpr std::size_t k = kData;
  std::array<std::uint8_t, kTotal * kData> vandermonde{};
  for (std::size_t r = 0; r < kTotal; ++r) {
    for (std::size_t c = 0; c < k; ++c)
      vandermonde[r * k + c] = power(static_cast<std::uint8_t>(r), c);
  }
  Square top{};
  std::copy_n(vandermonde.begin(), top.size(), top.begin());
  const Square topInverse = inverse(top);
  for (std::size_t r = 0; r < kTotal; ++r) {
    for (std::size_t c = 0; c < k; ++c) {
      // Addition in GF(2^8) is XOR, so the sum of products cannot overflow a byte.
      std::uint8_t sum = 0;
      for (std::size_t i = 0; i < k; ++i)
        sum ^= gf_mul(vandermonde[r * k + i], topInverse[i * k + c]);
      matrix_[r * k + c] = sum;
    }
  }
  // The first 8 rows are now the identity and need no computing; the tables start at row 8, 64
  // bytes into the matrix.
  ec_init_tables(static_cast<int>(kData), static_cast<int>(kParity), matrix_.data() + kData * kData,
                 parityTables_.data());
}

void reedSolomon::encode(const std::array<const std::uint8_t*, kData>& data,
                         const std::array<std::uint8_t*, kParity>& parity,
                         std::size_t length) const {
  // ISA-L takes non-const pointers but only reads the sources and the tables.
  std::array<std::uint8_t*, kData> sources{};
  for (std::size_t i = 0; i < kData; ++i) sources[i] = const_cast<std::uint8_t*>(data[i]);
  std::array<std::uint8_t*, kParity> outputs = parity;
  ec_encode_data(static_cast<int>(length), static_cast<int>(kData), static_cast<int>(kParity),
                 const_cast<std::uint8_t*>(parityTables_.data()), sources.data(), outputs.data());
}

bool reedSolomon::reconstruct(const std::array<std::uint8_t*, kTotal>& shards,
                              std::bitset<kTotal> present, std::size_t length) const {
  if (present.count() < kData) return false;
  // The rows of the first 8 present shards map the data to them; their inverse maps them back.
  Square chosenRows{};
  std::array<std::uint8_t*, kData> sources{};
  // The count check above ensures that 8 are found before `i` runs out. With shards 2 and 5 lost,
  // rows 0, 1, 3, 4, 6, 7, 8 and 9 are taken; `sources` must keep the same order as the rows.
  for (std::size_t i = 0, n = 0; n < kData; ++i) {
    if (!present[i]) continue;
    std::copy_n(row(i).begin(), kData, chosenRows.begin() + n * kData);
    sources[n++] = shards[i];
  }
  const Square decode = inverse(chosenRows);

  std::array<std::uint8_t, kParity * kData> missingRows{};
  std::array<std::uint8_t*, kParity> outputs{};
  std::size_t missing = 0;
  // Row i of the inverse yields data shard i. With 8 of 12 shards present at most 4 are missing,
  // so the arrays of `kParity` entries suffice.
  for (std::size_t i = 0; i < kData; ++i) {
    if (present[i]) continue;
    std::copy_n(decode.begin() + i * kData, kData, missingRows.begin() + missing * kData);
    outputs[missing++] = shards[i];
  }
  // Lost parity shards are not rebuilt.
  if (missing == 0) return true;
  std::array<std::uint8_t, 32 * kData * kParity> tables{};
  ec_init_tables(static_cast<int>(kData), static_cast<int>(missing), missingRows.data(),
                 tables.data());
  ec_encode_data(static_cast<int>(length), static_cast<int>(kData), static_cast<int>(missing),
                 tables.data(), sources.data(), outputs.data());
  return true;
}

}  // namespace ostrelld::core::kcp
