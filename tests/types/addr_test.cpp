/*
 * Checks how 32-byte ed25519 public keys are printed, ordered and accepted as valid. The fixture
 * starts libsodium and wraps its point addition, which the tests use to build and classify keys.
 * The table of small-order points is itself checked by that arithmetic, then serves as a list of
 * keys that validation must refuse. Other refused inputs have the wrong length, a non-canonical
 * encoding or no point on the curve.
 */
#include "corbel/types/addr.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace corbel::types {
namespace {

class AddrTest : public ::testing::Test {
 protected:
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so both
  // non-negative results are accepted.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  // The secret half is dropped. A generated key lies in the prime-order subgroup, so it has no
  // torsion component until a test adds one.
  static PublicKey ordinary_key() {
    PublicKey pk;
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk.data(), sk);
    return pk;
  }

  // Both inputs must decode to curve points, or libsodium reports -1. EXPECT is used because
  // ASSERT cannot leave a function that returns a value.
  static PublicKey add(const PublicKey& a, const PublicKey& b) {
    PublicKey sum;
    EXPECT_EQ(crypto_core_ed25519_add(sum.data(), a.data(), b.data()), 0);
    return sum;
  }

  // Decodes `key` and encodes it again; false when it is not on the curve.
  static bool roundtrip(const PublicKey& key, PublicKey& out) {
    // Adding the identity (x = 0, y = 1) leaves the point unchanged, so the output is the same
    // point as libsodium encodes it.
    const PublicKey identity{0x01};
    return crypto_core_ed25519_add(out.data(), key.data(), identity.data()) == 0;
  }

  // y (< 256) as a canonical encoding.
  static PublicKey encode_y(std::uint8_t y) { return PublicKey{y}; }
  // y + p, the non-canonical encoding of the same y (y <= 18 keeps it below 2^255).
  static PublicKey encode_y_plus_p(std::uint8_t y) {
    // p = 2^255 - 19 is ed ff .. ff 7f in little-endian order, so only the first byte changes: y =
    // 1 gives ee and y = 18 gives ff. A y of 19 would need a carry.
    PublicKey k;
    k.fill(0xff);
    k[0] = static_cast<std::uint8_t>(0xed + y);
    k[31] = 0x7f;
    return k;
  }
};

// The points whose order divides 8, each canonically encoded.
const PublicKey kSmallOrder[] = {
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
};

TEST_F(AddrTest, StringIsLowercaseHexOfTheKey) {
  PublicKey key{0x00, 0x01, 0xfe, 0xff, 0x5a};
  // Bytes 5 to 30 stay zero: 26 bytes, hence the 52 zero digits expected between the two ends.
  key[31] = 0xa5;
  const Addr addr(key);
  EXPECT_EQ(addr.String(), "0001feff5a" + std::string(52, '0') + "a5");
  EXPECT_EQ(Addr::Network(), "ed25519.PublicKey");
  EXPECT_EQ(to_hex({}), "");
}

TEST_F(AddrTest, KeysOrderBytewiseUnsigned) {
  PublicKey low{}, high{};
  low[0] = 0x7f;
  high[0] = 0x80;  // would sort first if bytes were compared as signed
  EXPECT_TRUE(less(low, high));
  EXPECT_FALSE(less(high, low));
  EXPECT_LT(Addr(low), Addr(high));
}

TEST_F(AddrTest, SmallOrderTableIsTheEightTorsionPoints) {
  const PublicKey identity{0x01};
  std::set<PublicKey> distinct(std::begin(kSmallOrder), std::end(kSmallOrder));
  EXPECT_EQ(distinct.size(), 8u);
  for (const PublicKey& p : kSmallOrder) {
    PublicKey canonical;
    ASSERT_TRUE(roundtrip(p, canonical)) << to_hex(p);
    EXPECT_EQ(canonical, p) << to_hex(p);
    PublicKey multiple = p;
    // Three doublings compute 8p, which is the identity exactly when the order of p divides 8.
    for (int i = 0; i < 3; ++i) multiple = add(multiple, multiple);
    EXPECT_EQ(multiple, identity) << to_hex(p);
  }
}

TEST_F(AddrTest, IsPublicKeyValid) {
  const PublicKey ordinary = ordinary_key();
  EXPECT_TRUE(IsPublicKeyValid(ordinary));
  EXPECT_FALSE(IsPublicKeyValid(std::span(ordinary).first(31)));
  const std::vector<std::uint8_t> longer(33, 0x09);
  EXPECT_FALSE(IsPublicKeyValid(longer));

  for (const PublicKey& p : kSmallOrder) {
    EXPECT_FALSE(IsPublicKeyValid(p)) << "small order " << to_hex(p);
    // An ordinary point plus a torsion component is still a valid key.
    if (p != PublicKey{0x01}) {
      // The identity is skipped because adding it would only give the ordinary key again.
      const PublicKey mixed = add(ordinary, p);
      EXPECT_TRUE(IsPublicKeyValid(mixed)) << "mixed order " << to_hex(mixed);
    }
  }

  PublicKey identity_negative_x{0x01};
  // The identity has x = 0, which has no negative, so setting the sign bit merely spells the same
  // point a second way.
  identity_negative_x[31] = 0x80;
  EXPECT_FALSE(IsPublicKeyValid(identity_negative_x)) << "identity with the sign bit set";
  EXPECT_FALSE(IsPublicKeyValid(encode_y_plus_p(1))) << "identity as y = p + 1";
  PublicKey ordinary_negated_x0 = ordinary;
  // The top bit of the last byte is the sign of x; flipping it negates the point and keeps its
  // order.
  ordinary_negated_x0[31] ^= 0x80;
  EXPECT_TRUE(IsPublicKeyValid(ordinary_negated_x0)) << "-P is as good as P";
}

// Small y values give both on-curve points (whose y + p is a non-canonical encoding of them) and
// values with no point at all.
TEST_F(AddrTest, IsPublicKeyValidRefusesNonCanonicalAndOffCurveEncodings) {
  int on_curve = 0, off_curve = 0;
  // Starts at 2 because y = 0 and y = 1 are small-order points, and ends at the largest y that
  // encode_y_plus_p can take.
  for (std::uint8_t y = 2; y <= 18; ++y) {
    const PublicKey canonical = encode_y(y);
    PublicKey out;
    if (roundtrip(canonical, out)) {
      ++on_curve;
      EXPECT_TRUE(IsPublicKeyValid(canonical)) << "y = " << int{y};
      EXPECT_FALSE(IsPublicKeyValid(encode_y_plus_p(y))) << "y = p + " << int{y};
    } else {
      ++off_curve;
      EXPECT_FALSE(IsPublicKeyValid(canonical)) << "off curve y = " << int{y};
    }
  }
  // Both counts must be positive, or one branch of the loop would have passed without checking
  // anything.
  EXPECT_GT(on_curve, 0);
  EXPECT_GT(off_curve, 0);
}

}  // namespace
}  // namespace corbel::types
