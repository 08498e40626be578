/*
 * Checks the crypto layer against libsodium, which serves as the reference: most results are
 * recomputed with its functions and compared byte for byte, and the rest are held to fixed values.
 * The tests go from converting Ed25519 keys to Curve25519, through signatures bound to a group
 * secret and shared box keys, to sealing and opening with a counter as nonce. Each test makes its
 * own keys, so they can run in any order, but libsodium has to be initialised first, which the
 * fixture does once per suite. The sealing tests share a second fixture that adds a fresh shared
 * key for each test.
 */
#include "corbel/encrypted/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "corbel/encrypted/internal/e2c/e2c.hpp"

namespace corbel::encrypted {
namespace {

using bytes = std::vector<std::uint8_t>;

class CryptoTest : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already initialised and -1 on failure, so both 0 and
  // 1 must pass.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

struct edPair {
  edPub pub;
  edPriv priv;
};

edPair newEdPair() {
  edPair k;
  crypto_sign_keypair(k.pub.data(), k.priv.data());
  return k;
}

bytes randomBytes(std::size_t n) {
  bytes b(n);
  // An empty vector may have a null data pointer, so nothing is asked of libsodium for n = 0.
  if (n > 0) randombytes_buf(b.data(), n);
  return b;
}

// A view, not a copy: the characters behind `s` must outlive the span, as string literals do.
std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 0xff bytes with `low` first and `high` last: p + k and p - k encodings.
bytes nearP(std::uint8_t low, std::uint8_t high = 0x7f) {
  // p = 2^255 - 19 is ed ff .. ff 7f in little-endian order, so a low byte of 0xec gives p - 1,
  // 0xee gives p + 1 and 0xea gives p - 3.
  bytes b(32, 0xff);
  b[0] = low;
  b[31] = high;
  return b;
}

// --- Key conversion ---

TEST_F(CryptoTest, PublicConversionOfKnownPoints) {
  // The map is u = (1 + y) / (1 - y) mod p. For y = 2 that is 3 / -1 = -3, encoded as p - 3. For y
  // = 1 the denominator is zero and the expected u is 0; for y = -1 the numerator is zero, which
  // gives 0 as well.
  const struct {
    const char* name;
    bytes key;
    bytes want;  // little-endian u
  } cases[] = {
      {"identity (y = 1)", {0x01}, {}},
      {"identity, sign bit set",
       [] {
         bytes k(32);
         k[0] = 0x01;
         k[31] = 0x80;
         return k;
       }(),
       {}},
      {"y = p + 1, non-canonical 1", nearP(0xee), {}},
      {"y = -1", nearP(0xec), {}},
      {"y = 0", bytes(32), {0x01}},
      {"y = 2 gives -3", {0x02}, nearP(0xea)},
      {"short key is a little-endian number", {0x02, 0x00}, nearP(0xea)},
  };
  for (const auto& c : cases) {
    // Zeroed first, since the table lists only the low bytes: {0x01} stands for 1 followed by 31
    // zero bytes.
    boxPub want{};
    std::copy(c.want.begin(), c.want.end(), want.begin());
    EXPECT_EQ(e2c::Ed25519PublicKeyToCurve25519(c.key), want) << c.name;
  }
}

// For valid keys libsodium's conversion is right, and a converted pair is still a pair.
TEST_F(CryptoTest, ConversionOfRealKeyPairs) {
  for (int i = 0; i < 32; ++i) {
    const edPair k = newEdPair();
    boxPub want;
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(want.data(), k.pub.data()), 0);
    EXPECT_EQ(toBox(k.pub), want);

    edPub flipped = k.pub;
    flipped[31] ^= 0x80;  // the sign of x does not enter u
    EXPECT_EQ(e2c::Ed25519PublicKeyToCurve25519(flipped), want);

    // crypto_scalarmult_base clamps its scalar itself, so the converted key yields the right
    // public key although it is stored unclamped.
    const boxPriv priv = e2c::Ed25519PrivateKeyToCurve25519(k.priv);
    boxPub derived;
    crypto_scalarmult_base(derived.data(), priv.data());
    EXPECT_EQ(derived, want);
  }
}

TEST_F(CryptoTest, PrivateConversionIsTheUnclampedFirstHalfOfSha512) {
  bool unclamped = false;
  for (std::uint8_t fill : {0x00, 0x01, 0x5a, 0xff}) {
    edPriv key;
    key.fill(fill);
    std::uint8_t digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, key.data(), 32);

    const boxPriv got = e2c::Ed25519PrivateKeyToCurve25519(key);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), digest)) << int{fill};
    // Only the seed is read.
    EXPECT_EQ(e2c::Ed25519PrivateKeyToCurve25519(std::span(key).first(32)), got);

    boxPriv clamped;
    ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(clamped.data(), key.data()), 0);
    // A digest can by chance already have the clamped bits, so one differing fill out of the four
    // is enough.
    unclamped |= clamped != got;
  }
  EXPECT_TRUE(unclamped);
}

TEST_F(CryptoTest, ConversionOfWrongLengthsIsFatal) {
  // Only an over-long public key is fatal; a short one is read as a number, as the conversion
  // table shows. A private key needs at least its 32-byte seed.
  const bytes shortPriv(31, 1), longPub(33, 1);
  EXPECT_DEATH(e2c::Ed25519PrivateKeyToCurve25519(shortPriv), "this should never happen");
  EXPECT_DEATH(e2c::Ed25519PublicKeyToCurve25519(longPub), "this should never happen");
}

// --- Group secret and signatures ---

TEST_F(CryptoTest, GroupSecretFromPassword) {
  // Without a password bytes() is empty rather than 32 zero bytes, so nothing is put in front of a
  // signed message.
  const groupAuth none = newGroupAuth({});
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.secret, decltype(none.secret){});
  EXPECT_TRUE(none.bytes().empty());

  // Pinned: nodes that derive it differently cannot talk to each other.
  const groupAuth a = newGroupAuth(text("a"));
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(types::to_hex(a.secret),
            "e57463807cdcd35204117b7c0754fa75d803ad72b5ea343f0af42a826803f52a");
  EXPECT_EQ(a.bytes().size(), 32u);
  EXPECT_NE(newGroupAuth(text("b")).secret, a.secret);
}

TEST_F(CryptoTest, SignaturesVerifyOnlyUnderTheSameGroupSecret) {
  const edPair k = newEdPair();
  const edPair other = newEdPair();
  const groupAuth groups[] = {newGroupAuth({}), newGroupAuth(text("one password")),
                              newGroupAuth(text("another password"))};
  // Empty, a handshake-sized message, and one too long to be joined with the secret on the stack.
  for (std::size_t size : {0, 112, 1000}) {
    const bytes msg = randomBytes(size);
    for (std::size_t s = 0; s < std::size(groups); ++s) {
      const auto group = groups[s].bytes();
      const edSig sig = edSign(msg, k.priv, group);

      // Plain Ed25519 over secret ‖ message, as any other implementation computes it.
      bytes joined(group.begin(), group.end());
      joined.insert(joined.end(), msg.begin(), msg.end());
      EXPECT_EQ(crypto_sign_verify_detached(sig.data(), joined.data(), joined.size(), k.pub.data()),
                0);

      for (std::size_t c = 0; c < std::size(groups); ++c) {
        // Only the group that signed may accept: of the nine pairs for each size, the three with s
        // == c.
        EXPECT_EQ(edCheck(msg, sig, k.pub, groups[c].bytes()), s == c)
            << "size " << size << ", signed " << s << ", checked " << c;
      }
      EXPECT_FALSE(edCheck(msg, sig, other.pub, group));
      // Appending a byte, unlike flipping one, also changes the empty message.
      bytes changed = msg;
      changed.push_back(0);
      EXPECT_FALSE(edCheck(changed, sig, k.pub, group));
    }
  }
}

// R = [S]B satisfies the verification equation for the identity key and any message.
TEST_F(CryptoTest, EdCheckRefusesSmallOrderKeys) {
  // Verification asks for [S]B = R + [h]A. With A the identity, [h]A vanishes whatever the hash h
  // is, so anyone can make such a signature without a private key.
  const edPub identity{0x01};
  edSig sig;
  crypto_core_ed25519_scalar_random(sig.data() + 32);
  // The noclamp form is needed because R must come from exactly the S stored in the second half of
  // the signature.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), sig.data() + 32), 0);
  EXPECT_FALSE(edCheck(text("message"), sig, identity, {}));
}

// --- Box keys ---

TEST_F(CryptoTest, NewBoxKeysArePairs) {
  const boxKeys a = newBoxKeys(), b = newBoxKeys();
  boxPub derived;
  crypto_scalarmult_base(derived.data(), a.priv.data());
  EXPECT_EQ(derived, a.pub);
  EXPECT_NE(a.priv, b.priv);
}

TEST_F(CryptoTest, SharedKeyIsBeforenmAndSymmetric) {
  const boxKeys a = newBoxKeys(), b = newBoxKeys();
  const boxShared ab = boxSharedKey(b.pub, a.priv);
  boxShared want;
  ASSERT_EQ(crypto_box_beforenm(want.data(), b.pub.data(), a.priv.data()), 0);
  EXPECT_EQ(ab, want);
  EXPECT_EQ(boxSharedKey(a.pub, b.priv), ab);
}

// X25519 of a low-order point is zero, which crypto_box_beforenm refuses; ours keys on it.
TEST_F(CryptoTest, SharedKeyOfLowOrderPeerIsHsalsaOfZero) {
  boxShared want;
  const std::uint8_t zero[32] = {};
  // This is the last step of beforenm with an all-zero X25519 result as the key; a null constant
  // selects the standard one.
  crypto_core_hsalsa20(want.data(), zero, zero, nullptr);
  const boxKeys own = newBoxKeys();
  // The points are u = 0, u = 1 and p, a non-canonical 0. Clamped scalars are multiples of 8,
  // which sends these points to zero, so the result is the same for any private key.
  for (const bytes& u : {bytes(32), bytes{0x01}, nearP(0xed)}) {
    boxPub pub{};
    std::copy(u.begin(), u.end(), pub.begin());
    EXPECT_EQ(boxSharedKey(pub, own.priv), want) << types::to_hex(pub);
  }
}

// --- Sealing and opening ---

TEST_F(CryptoTest, NonceIsTheCounterBigEndianAfterSixteenZeros) {
  // The second case has eight different bytes, so any wrong byte order shows.
  const struct {
    std::uint64_t counter;
    bytes tail;  // the last 8 bytes
  } cases[] = {
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {~std::uint64_t{0}, bytes(8, 0xff)},
  };
  for (const auto& c : cases) {
    bytes want(24, 0);
    std::copy(c.tail.begin(), c.tail.end(), want.begin() + 16);
    const auto got = boxNonce(c.counter);
    EXPECT_EQ(bytes(got.begin(), got.end()), want) << c.counter;
  }
}

class BoxTest : public CryptoTest {
 protected:
  // The halves come from two unrelated pairs; sealing and opening need only the same key on both
  // sides.
  void SetUp() override { key = boxSharedKey(newBoxKeys().pub, newBoxKeys().priv); }

  // Output that already holds bytes shows whether a call appends or overwrites.
  static types::Bytes prefixed(std::string_view prefix) {
    const auto p = text(prefix);
    return types::Bytes(p.begin(), p.end());
  }

  boxShared key;
};

TEST_F(BoxTest, SealAndOpenInBothForms) {
  constexpr std::uint64_t kCounter = 7;
  for (std::size_t size : {0, 1, 1280}) {
    SCOPED_TRACE(size);
    const bytes msg = randomBytes(size);

    // Tag then ciphertext after the prefix: NaCl's secretbox under our nonce.
    types::Bytes sealed = prefixed("hdr");
    boxSeal(sealed, msg, kCounter, key);
    bytes want(kBoxOverhead + size);
    crypto_secretbox_easy(want.data(), msg.data(), size, boxNonce(kCounter).data(), key.data());
    ASSERT_EQ(sealed.size(), 3 + want.size());
    EXPECT_TRUE(std::equal(sealed.begin(), sealed.begin() + 3, text("hdr").begin()));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), sealed.begin() + 3));
    // Points into `sealed`, which must not grow or shrink while `box` is in use.
    const std::span<const std::uint8_t> box = std::span(sealed).subspan(3);

    // The in-place form expects kBoxOverhead free bytes before the message and writes the tag
    // there. Opening leaves the message at that same offset.
    bytes inPlace(kBoxOverhead);
    inPlace.insert(inPlace.end(), msg.begin(), msg.end());
    boxSealInPlace(inPlace, kCounter, key);
    EXPECT_EQ(inPlace, want);

    types::Bytes opened = prefixed("p");
    ASSERT_TRUE(boxOpen(opened, box, kCounter, key));
    ASSERT_EQ(opened.size(), 1 + size);
    EXPECT_EQ(opened[0], 'p');
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), opened.begin() + 1));

    ASSERT_TRUE(boxOpenInPlace(inPlace, kCounter, key));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), inPlace.begin() + kBoxOverhead));

    // Any changed byte, or another counter, fails and leaves everything as it was.
    const types::Bytes before = prefixed("p");
    // The first and last byte of the tag and the last byte of the box. For an empty message the
    // last two are the same index.
    std::vector<std::size_t> flips = {0, kBoxOverhead - 1, box.size() - 1};
    for (std::size_t at : flips) {
      bytes bad(box.begin(), box.end());
      bad[at] ^= 0x01;
      types::Bytes out = before;
      EXPECT_FALSE(boxOpen(out, bad, kCounter, key)) << at;
      EXPECT_EQ(out, before);
      // Opening in place would overwrite the ciphertext, so the copy proves that a refused box is
      // not partly decrypted.
      const bytes copy = bad;
      EXPECT_FALSE(boxOpenInPlace(bad, kCounter, key)) << at;
      EXPECT_EQ(bad, copy);
    }
    types::Bytes out = before;
    EXPECT_FALSE(boxOpen(out, box, kCounter + 1, key));
    EXPECT_EQ(out, before);
  }
}

TEST_F(BoxTest, OpenOfShortAndTagOnlyBoxes) {
  const types::Bytes before = prefixed("hdr");
  // One byte short of the 16-byte tag, so there is nothing to authenticate.
  bytes fifteen(15, 0);
  types::Bytes out = before;
  EXPECT_FALSE(boxOpen(out, fifteen, 1, key));
  EXPECT_EQ(out, before);
  EXPECT_FALSE(boxOpenInPlace(fifteen, 1, key));

  types::Bytes tagOnly;
  boxSeal(tagOnly, {}, 1, key);
  ASSERT_EQ(tagOnly.size(), kBoxOverhead);
  // Success with an empty message adds nothing, so `out` looks just as it does after a failure;
  // only the return value tells them apart.
  EXPECT_TRUE(boxOpen(out, tagOnly, 1, key));
  EXPECT_EQ(out, before);
  EXPECT_TRUE(boxOpenInPlace(tagOnly, 1, key));
}

}  // namespace
}  // namespace corbel::encrypted
