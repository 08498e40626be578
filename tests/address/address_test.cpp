#include "src/address/address.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace ostrelld::address {
namespace {

using corbel::types::PublicKey;

PublicKey repeated(std::initializer_list<std::uint8_t> pattern) {
  PublicKey key{};
  std::size_t i = 0;
  while (i < key.size()) {
    for (std::uint8_t b : pattern) key[i++] = b;
  }
  return key;
}

Address parse(const char* text) {
  Address addr{};
  EXPECT_EQ(inet_pton(AF_INET6, text, addr.data()), 1) << text;
  return addr;
}

TEST(AddressTest, WorkedExample) {
  const PublicKey key = repeated({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  const auto addr = AddrForKey(key);
  ASSERT_TRUE(addr);
  EXPECT_EQ(to_string(*addr), "6007:dcba:9876:5432:10fe:dcba:9876:5432");
  PublicKey expected{};
  std::copy_n(key.begin(), 15, expected.begin());
  std::fill(expected.begin() + 15, expected.end(), 0xff);
  EXPECT_EQ(GetKey(*addr), expected);
}

TEST(AddressTest, KeyOfWrongLengthHasNoAddress) {
  for (std::size_t size : {0, 1, 31, 33, 64}) {
    const std::vector<std::uint8_t> key(size, 0x42);
    EXPECT_FALSE(AddrForKey(key)) << size;
  }
}

TEST(AddressTest, EdgeKeys) {
  struct Case {
    const char* name;
    PublicKey key;
    const char* addr;
    PublicKey partial;  // GetKey of the address
  };
  PublicKey ff_then_zeros{};
  ff_then_zeros[0] = 0xff;
  PublicKey ff_then_partial_ones{};
  ff_then_partial_ones.fill(0xff);
  // The address carries key bits 1 to 112: the rest of byte 0, 13 zero bytes and one zero bit.
  std::fill_n(ff_then_partial_ones.begin() + 1, 13, 0x00);
  ff_then_partial_ones[14] = 0x7f;

  PublicKey low_bit{};  // 255 leading zero bits
  low_bit[31] = 0x01;

  // 200 leading zero bits leave 55 bits: six whole bytes reach the address, seven bits are lost.
  PublicKey zeros200{};
  zeros200[25] = 0x80;
  PublicKey zeros200_partial = zeros200;
  zeros200_partial[31] = 0x7f;

  PublicKey all_zero{};
  PublicKey all_ones{};
  all_ones.fill(0xff);

  const Case cases[] = {
      {"ff then zeros", ff_then_zeros, "6000:1ff:ffff:ffff:ffff:ffff:ffff:ffff",
       ff_then_partial_ones},
      {"255 leading zeros", low_bit, "60ff::", low_bit},
      {"200 leading zeros", zeros200, "60c8:ffff:ffff:ffff::", zeros200_partial},
      // A count of 256 wraps to 0, so the all-zero and all-ones keys share 6000::.
      {"all zero", all_zero, "6000::", all_ones},
      {"all ones", all_ones, "6000::", all_ones},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto addr = AddrForKey(c.key);
    ASSERT_TRUE(addr);
    EXPECT_EQ(*addr, parse(c.addr));
    EXPECT_EQ(to_string(*addr), c.addr);
    EXPECT_EQ(GetKey(*addr), c.partial);
  }
}

TEST(AddressTest, IsValidLooksOnlyAtThePrefixByte) {
  const struct {
    const char* addr;
    bool valid;
  } cases[] = {
      {"6000::", true},  {"60ff:1234::1", true},  {"6100::", false},     {"::", false},
      {"e000::", false}, {"2001:db8::60", false}, {"6000:ffff::", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValid(parse(c.addr)), c.valid) << c.addr;
}

// The bits an address pins down: the leading zeros, the first one bit, then whole bytes only.
std::size_t fixed_bits(std::size_t leading_zeros) {
  return leading_zeros + 1 + 8 * std::min<std::size_t>(14, (255 - leading_zeros) / 8);
}

bool key_bit(const PublicKey& key, std::size_t i) {
  return (key[i / 8] >> (7 - i % 8)) & 1;
}

TEST(AddressTest, RandomKeysRoundTrip) {
  std::mt19937_64 rng(0x6f737472);
  for (int iteration = 0; iteration < 5000; ++iteration) {
    PublicKey key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    // Spread the number of leading zero bits over the whole range, including the long tails.
    const std::size_t zeros = rng() % 256;
    for (std::size_t i = 0; i < zeros; ++i)
      key[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
    key[zeros / 8] |= static_cast<std::uint8_t>(0x80 >> (zeros % 8));
    SCOPED_TRACE(corbel::types::to_hex(key));

    const auto addr = AddrForKey(key);
    ASSERT_TRUE(addr);
    EXPECT_TRUE(IsValid(*addr));
    EXPECT_EQ((*addr)[1], zeros);
    const PublicKey partial = GetKey(*addr);
    EXPECT_EQ(AddrForKey(partial), addr);
    EXPECT_EQ(GetKey(*AddrForKey(partial)), partial);

    const std::size_t fixed = fixed_bits(zeros);
    for (std::size_t i = 0; i < 256; ++i) {
      ASSERT_EQ(key_bit(partial, i), i < fixed ? key_bit(key, i) : true) << "bit " << i;
    }
  }
}

TEST(AddressTest, TextMatchesTheSystemFormatter) {
  std::mt19937_64 rng(7);
  for (int iteration = 0; iteration < 5000; ++iteration) {
    Address addr;
    for (auto& b : addr) b = static_cast<std::uint8_t>(rng());
    // Zero groups at random places exercise the choice of the run that becomes "::".
    for (std::size_t g = 1; g < 8; ++g) {
      if (rng() % 3 == 0) addr[2 * g] = addr[2 * g + 1] = 0;
      if (rng() % 4 == 0) addr[2 * g] = 0;
    }
    addr[0] = kPrefix;  // keeps the system from choosing an embedded IPv4 form
    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, addr.data(), expected, sizeof expected), nullptr);
    EXPECT_EQ(to_string(addr), expected);
  }
  EXPECT_EQ(to_string(Address{}), "::");
  EXPECT_EQ(to_string(parse("0:0:1::")), "0:0:1::");
  EXPECT_EQ(to_string(parse("1:0:0:2:0:0:0:3")), "1:0:0:2::3");
  EXPECT_EQ(to_string(parse("1:0:0:2:0:0:3:4")), "1::2:0:0:3:4");
  EXPECT_EQ(to_string(parse("1:0:2:3:4:5:6:7")), "1:0:2:3:4:5:6:7");
}

}  // namespace
}  // namespace ostrelld::address
