// Bloom filters of keys: the hash, the bit positions of a key, the word layout and the wire form,
// which all reach peers and so must match bit for bit.
#include "corbel/network/bloom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"
#include "src/address/address.hpp"

namespace corbel::network {
namespace {

using test::fromHex;
using types::Bytes;
using types::Error;
using types::PublicKey;
using types::to_hex;

constexpr std::uint64_t kOnes = ~std::uint64_t{0};

Bytes encoded(const bloom& b) {
  Bytes out;
  b.encode(out);
  EXPECT_EQ(out.size(), b.size());
  return out;
}

std::size_t bitsSet(const bloom& b) {
  std::size_t n = 0;
  for (std::uint64_t w : b.words()) n += static_cast<std::size_t>(std::popcount(w));
  return n;
}

bool hasBit(const bloom& b, std::uint32_t p) {
  return (b.words()[p / 64] >> (p % 64) & 1) != 0;
}

// A filter with the given words, made through the wire form (the filter has no bit setter).
bloom fromWordArray(const std::array<std::uint64_t, bloom::kWords>& words) {
  Bytes body(32, 0);
  for (std::size_t w = 0; w < bloom::kWords; ++w) {
    const auto mask = static_cast<std::uint8_t>(0x80 >> (w % 8));
    if (words[w] == 0) body[w / 8] |= mask;
    if (words[w] == kOnes) body[16 + w / 8] |= mask;
  }
  for (std::uint64_t w : words) {
    if (w == 0 || w == kOnes) continue;
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back(w >> shift & 0xff);
  }
  bloom b;
  EXPECT_TRUE(b.decode(body).ok());
  return b;
}

bloom filledWith(std::uint64_t word) {
  std::array<std::uint64_t, bloom::kWords> words;
  words.fill(word);
  return fromWordArray(words);
}

TEST(Murmur3, MatchesPublishedVectors) {
  struct vector {
    std::string_view input;
    std::uint32_t seed;
    std::uint64_t h1, h2;
  };
  // Inputs of 0, 5, 12, 25, 43 and 44 bytes: no block, tails on either half, whole blocks.
  const vector cases[] = {
      {"", 0, 0x0000000000000000, 0x0000000000000000},
      {"", 1, 0x4610abe56eff5cb5, 0x51622daa78f83583},
      {"hello", 0, 0xcbd8a7b341bd9b02, 0x5b1e906a48ae1d19},
      {"hello, world", 0, 0x342fac623a5ebc8e, 0x4cdcbc079642414d},
      {"19 Jan 2038 at 3:14:07 AM", 0, 0xb89e5988b737affc, 0x664fc2950231b2cb},
      {"The quick brown fox jumps over the lazy dog", 0, 0xe34bbc7bbc071b6c, 0x7a433ca9c49a9347},
      {"The quick brown fox jumps over the lazy dog.", 0, 0xcd99481f9ee902c9, 0x695da1a38987b6e7},
  };
  for (const vector& c : cases) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                              c.input.size());
    const auto h = murmur3_x64_128(bytes, c.seed);
    EXPECT_EQ(h[0], c.h1) << '"' << c.input << "\" seed " << c.seed;
    EXPECT_EQ(h[1], c.h2) << '"' << c.input << "\" seed " << c.seed;
  }
}

TEST(Bloom, ZeroKeySetsItsEightKnownPositions) {
  const PublicKey zero{};
  const std::array<std::uint32_t, 8> expected = {7376, 5485, 3378, 215, 5876, 5681, 3574, 6907};
  EXPECT_EQ(bloom::positions(zero), expected);

  bloom b;
  b.addKey(zero);
  EXPECT_EQ(bitsSet(b), 8u);
  for (std::uint32_t p : expected) EXPECT_TRUE(hasBit(b, p)) << p;
  EXPECT_TRUE(b.test(zero));
  // Position p is bit p mod 64 of word p div 64, counting from the least significant bit.
  EXPECT_EQ(b.words()[3], std::uint64_t{1} << 23);    // 215
  EXPECT_EQ(b.words()[115], std::uint64_t{1} << 16);  // 7376
  EXPECT_EQ(b.words()[107], std::uint64_t{1} << 59);  // 6907
}

TEST(Bloom, TestNeedsEveryPositionOfTheKey) {
  PublicKey key{};
  key[0] = 0x80;
  const auto positions = bloom::positions(key);
  for (std::size_t missing = 0; missing < positions.size(); ++missing) {
    // Two positions of one key may coincide; leaving out one of them then leaves out nothing.
    if (std::count(positions.begin(), positions.end(), positions[missing]) > 1) continue;
    std::array<std::uint64_t, bloom::kWords> words{};
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (i != missing) words[positions[i] / 64] |= std::uint64_t{1} << (positions[i] % 64);
    }
    bloom b = fromWordArray(words);
    EXPECT_FALSE(b.test(key)) << "position " << missing << " missing";
    b.addKey(key);
    EXPECT_TRUE(b.test(key));
  }
}

TEST(Bloom, UnionHoldsBothSides) {
  PublicKey a{};
  PublicKey c{};
  a[31] = 1;
  c[31] = 2;
  bloom fa;
  fa.addKey(a);
  bloom fc;
  fc.addKey(c);
  bloom both = fa;
  both.addFilter(fc);
  EXPECT_TRUE(both.test(a));
  EXPECT_TRUE(both.test(c));
  for (std::size_t w = 0; w < bloom::kWords; ++w) {
    EXPECT_EQ(both.words()[w], fa.words()[w] | fc.words()[w]);
  }
  EXPECT_FALSE(both == fa);
}

TEST(BloomWire, EmptyAndFullFiltersUseOnlyFlags) {
  struct wireCase {
    std::string name;
    bloom filter;
    std::string hex;
  };
  const std::string ff16 = "ffffffffffffffffffffffffffffffff";
  const std::string zero16 = "00000000000000000000000000000000";
  const wireCase cases[] = {
      {"empty", bloom(), ff16 + zero16},
      {"full", filledWith(kOnes), zero16 + ff16},
  };
  for (const wireCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter.size(), 32u);
    EXPECT_EQ(to_hex(encoded(c.filter)), c.hex);
    // Decoding overwrites whatever the target held before.
    bloom back;
    back.addKey(PublicKey{});
    ASSERT_TRUE(back.decode(fromHex(c.hex)).ok());
    EXPECT_TRUE(back == c.filter);
  }
  EXPECT_EQ(bitsSet(filledWith(kOnes)), bloom::kBits);
}

TEST(BloomWire, MixedWordsFollowTheFlagsMostSignificantByteFirst) {
  bloom b;
  b.addKey(PublicKey{});  // one bit in each of the words 3, 52, 55, 85, 88, 91, 107 and 115
  const std::string zeroFlags = "effffffffffff6fffffffb6fffefefff";
  const std::string oneFlags(32, '0');
  const std::string words =
      "0000000000800000"   // word 3: position 215 is bit 23
      "0004000000000000"   // word 52: 3378
      "0040000000000000"   // word 55: 3574
      "0000200000000000"   // word 85: 5485
      "0002000000000000"   // word 88: 5681
      "0010000000000000"   // word 91: 5876
      "0800000000000000"   // word 107: 6907
      "0000000000010000";  // word 115: 7376
  EXPECT_EQ(b.size(), 32u + 8 * 8);
  EXPECT_EQ(to_hex(encoded(b)), zeroFlags + oneFlags + words);

  bloom back;
  ASSERT_TRUE(back.decode(fromHex(zeroFlags + oneFlags + words)).ok());
  EXPECT_TRUE(back == b);
  EXPECT_TRUE(back.test(PublicKey{}));
}

TEST(BloomWire, FiltersOfEveryFillRoundTrip) {
  // From sparse (mostly zero words) to saturated (mostly all-ones words, a few mixed ones).
  for (std::size_t keys : {1u, 50u, 600u, 10000u}) {
    SCOPED_TRACE(keys);
    bloom b;
    std::vector<PublicKey> added(keys);
    for (std::size_t i = 0; i < keys; ++i) {
      std::memcpy(added[i].data(), &i, sizeof i);
      b.addKey(added[i]);
    }
    std::size_t mixed = 0;
    for (std::uint64_t w : b.words()) mixed += (w != 0 && w != kOnes) ? 1 : 0;
    const Bytes body = encoded(b);
    EXPECT_EQ(body.size(), 32 + 8 * mixed);
    bloom back;
    ASSERT_TRUE(back.decode(body).ok());
    EXPECT_TRUE(back == b);
    EXPECT_TRUE(std::all_of(added.begin(), added.end(),
                            [&back](const PublicKey& k) { return back.test(k); }));
  }
}

TEST(BloomWire, MalformedBodiesFailAndLeaveTheFilterAlone) {
  const std::string ff16 = "ffffffffffffffffffffffffffffffff";
  const std::string zero16 = "00000000000000000000000000000000";
  // Word 0 mixed (its flags clear), all others zero.
  const std::string word0Mixed = "7fffffffffffffffffffffffffffffff" + zero16;
  struct badCase {
    std::string name;
    std::string hex;
  };
  const badCase cases[] = {
      {"nothing", ""},
      {"31 bytes", ff16 + std::string(30, '0')},
      {"word 0 with both flags", ff16 + "80" + std::string(30, '0')},
      {"word 127 with both flags", ff16 + std::string(30, '0') + "01"},
      {"mixed word without its bytes", word0Mixed},
      {"mixed word with 7 of its 8 bytes", word0Mixed + "01020304050607"},
      {"byte after the empty filter", ff16 + zero16 + "00"},
      {"byte after the full filter", zero16 + ff16 + "ff"},
      {"byte after the last mixed word", word0Mixed + "0102030405060708" + "09"},
      {"a whole word too many", word0Mixed + "0102030405060708" + "0102030405060708"},
  };
  bloom before;
  before.addKey(PublicKey{});
  for (const badCase& c : cases) {
    bloom b = before;
    const auto st = b.decode(fromHex(c.hex));
    EXPECT_TRUE(st.is(Error::ErrDecode)) << c.name;
    EXPECT_TRUE(b == before) << c.name;
  }
  // The well-formed neighbour of the mixed-word cases decodes, most significant byte first.
  bloom b;
  ASSERT_TRUE(b.decode(fromHex(word0Mixed + "0102030405060708")).ok());
  EXPECT_EQ(b.words()[0], 0x0102030405060708u);
}

// The node core's transform: the key as far as its overlay address carries it.
PublicKey partialKey(const PublicKey& key) {
  return ostrelld::address::GetKey(*ostrelld::address::AddrForKey(key));
}

TEST(Bloom, KeysSharingAnAddressShareTheirPositions) {
  // 7 leading zero bits: the address carries the bits up to 7 + 1 + 112 = 120, i.e. bytes 0 to 14.
  const Bytes raw = fromHex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  PublicKey a;
  std::copy(raw.begin(), raw.end(), a.begin());
  PublicKey b = a;
  b[15] ^= 0x01;  // beyond the address
  b[31] ^= 0xff;
  PublicKey c = a;
  c[14] ^= 0x01;  // inside the address
  ASSERT_EQ(ostrelld::address::AddrForKey(a), ostrelld::address::AddrForKey(b));
  ASSERT_NE(ostrelld::address::AddrForKey(a), ostrelld::address::AddrForKey(c));

  EXPECT_NE(bloom::positions(a), bloom::positions(b));
  EXPECT_EQ(bloom::positions(partialKey(a)), bloom::positions(partialKey(b)));
  EXPECT_NE(bloom::positions(partialKey(a)), bloom::positions(partialKey(c)));

  bloom filter;
  filter.addKey(partialKey(a));
  EXPECT_TRUE(filter.test(partialKey(b)));
  // A lookup by the partial key of the address finds the full key's entry, and vice versa.
  EXPECT_TRUE(filter.test(partialKey(partialKey(a))));
}

}  // namespace
}  // namespace corbel::network
