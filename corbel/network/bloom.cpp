/*
 * Hashes public keys into a fixed-size bit filter and converts it to and from a compact wire form.
 * addKey and test share positions, so an added key is found again, while a key never added may
 * also test true if others set its bits. addKey and addFilter only set bits; dropping a key takes
 * a newly built filter. encode and decode walk the words in the same order, which is all that
 * tells where a raw word belongs.
 */
#include "corbel/network/bloom.hpp"

#include <bit>
#include <cstring>

namespace corbel::network {
namespace {

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];  // little-endian, whatever the host
  return v;
}

std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// One flag bit per word: 128 / 8 = 16 bytes for each of the two flag arrays.
constexpr std::size_t kFlagBytes = bloom::kWords / 8;

}  // namespace

std::array<std::uint64_t, 2> murmur3_x64_128(std::span<const std::uint8_t> data,
                                             std::uint32_t seed) {
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
  const std::size_t len = data.size();
  const std::size_t nblocks = len / 16;
  std::uint64_t h1 = seed;
  std::uint64_t h2 = seed;

  for (std::size_t i = 0; i < nblocks; ++i) {
    std::uint64_t k1 = load64(data.data() + i * 16);
    std::uint64_t k2 = load64(data.data() + i * 16 + 8);
    k1 *= c1;
    k1 = std::rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = std::rotl(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729;
    k2 *= c2;
    k2 = std::rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = std::rotl(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5;
  }

  const std::uint8_t* tail = data.data() + nblocks * 16;
  const std::size_t rest = len & 15;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  // Tail bytes 9 to 15 go into k2 and, further down, bytes 1 to 8 into k1, the first byte lowest.
  // A 33-byte input leaves rest = 1, so only k1 is mixed in.
  for (std::size_t i = rest; i > 8; --i)
    k2 ^= static_cast<std::uint64_t>(tail[i - 1]) << (8 * (i - 9));
  if (rest > 8) {
    k2 *= c2;
    k2 = std::rotl(k2, 33);
    k2 *= c1;
    h2 ^= k2;
  }
  for (std::size_t i = std::min<std::size_t>(rest, 8); i > 0; --i) {
    k1 ^= static_cast<std::uint64_t>(tail[i - 1]) << (8 * (i - 1));
  }
  if (rest > 0) {
    k1 *= c1;
    k1 = std::rotl(k1, 31);
    k1 *= c2;
    h1 ^= k1;
  }

  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

std::array<std::uint32_t, bloom::kHashes> bloom::positions(const types::PublicKey& key) {
  // The key followed by a 0x01 byte is hashed as well, which gives the second pair of the four
  // words in h.
  std::array<std::uint8_t, types::kPublicKeySize + 1> extended{};
  std::memcpy(extended.data(), key.data(), key.size());
  extended.back() = 0x01;
  const auto a = murmur3_x64_128(key, 0);
  const auto b = murmur3_x64_128(extended, 0);
  const std::uint64_t h[4] = {a[0], a[1], b[0], b[1]};
  std::array<std::uint32_t, kHashes> out{};
  for (std::uint64_t i = 0; i < kHashes; ++i) {
    // The base alternates between h[0] and h[1], while the multiplied word changes in pairs: i = 1
    // gives h[1] + h[3], i = 2 gives h[0] + 2 * h[3], i = 3 gives h[1] + 3 * h[2]. Sums wrap at 64
    // bits, which is part of the result peers must agree on.
    const std::uint64_t v = h[i % 2] + i * h[2 + ((i + (i % 2)) % 4) / 2];
    out[i] = static_cast<std::uint32_t>(v % kBits);
  }
  return out;
}

void bloom::addKey(const types::PublicKey& key) {
  // Position 130, for example, is bit 2 of word 2.
  for (std::uint32_t p : positions(key)) words_[p / 64] |= std::uint64_t{1} << (p % 64);
}

bool bloom::test(const types::PublicKey& key) const {
  for (std::uint32_t p : positions(key)) {
    if ((words_[p / 64] & (std::uint64_t{1} << (p % 64))) == 0) return false;
  }
  return true;
}

void bloom::addFilter(const bloom& other) {
  for (std::size_t w = 0; w < kWords; ++w) words_[w] |= other.words_[w];
}

// Ranges from 32 bytes, when each word is all zeros or all ones, to 32 + 8 * 128 = 1056.
std::size_t bloom::size() const {
  std::size_t mixed = 0;
  for (std::uint64_t w : words_) mixed += (w != 0 && w != ~std::uint64_t{0}) ? 1 : 0;
  return 2 * kFlagBytes + 8 * mixed;
}

void bloom::encode(Bytes& out) const {
  const std::size_t start = out.size();
  std::array<std::uint8_t, kFlagBytes> zeros{};
  std::array<std::uint8_t, kFlagBytes> ones{};
  for (std::size_t w = 0; w < kWords; ++w) {
    // Flags run from the top bit down: word 10 is 0x20 in byte 1.
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (w % 8));
    if (words_[w] == 0) zeros[w / 8] |= mask;
    if (words_[w] == ~std::uint64_t{0}) ones[w / 8] |= mask;
  }
  wireAppendSlice(out, zeros);
  wireAppendSlice(out, ones);
  for (std::uint64_t w : words_) {
    if (w == 0 || w == ~std::uint64_t{0}) continue;
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  wireCheckAppended(out, start, size());
}

types::Status bloom::decode(std::span<const std::uint8_t> body) {
  if (body.size() < 2 * kFlagBytes) return types::Error::ErrDecode;
  const auto zeros = body.subspan(0, kFlagBytes);
  const auto ones = body.subspan(kFlagBytes, kFlagBytes);
  auto rest = body.subspan(2 * kFlagBytes);
  // Decoded aside and assigned at the very end, which is what keeps words_ unchanged on every
  // error return.
  std::array<std::uint64_t, kWords> words{};
  for (std::size_t w = 0; w < kWords; ++w) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (w % 8));
    const bool zero = (zeros[w / 8] & mask) != 0;
    const bool one = (ones[w / 8] & mask) != 0;
    if (zero && one) return types::Error::ErrDecode;
    if (zero) continue;
    if (one) {
      words[w] = ~std::uint64_t{0};
      continue;
    }
    if (rest.size() < 8) return types::Error::ErrDecode;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | rest[i];
    words[w] = v;
    rest = rest.subspan(8);
  }
  // Bytes left over mean that the flags announced fewer raw words than the body carries.
  if (!rest.empty()) return types::Error::ErrDecode;
  words_ = words;
  return types::Status::success();
}

}  // namespace corbel::network
