/*
 * Checks the wire form and the signatures of the three nested router messages: a request, a
 * response that adds a port and the parent's signature, and an announcement that adds both keys
 * and the node's own signature. Encoding is compared with literal hex and with size(), and
 * decoding must either take the whole body or leave its target alone. The signature tests build
 * messages through signedAnnounce, where both parties sign the same bytes, then alter one part and
 * compare check() with the expected verdict. Keys come from fixed seeds, so runs repeat exactly.
 */
#include "corbel/network/router_messages.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "hex.hpp"

namespace corbel::network {
namespace {

using test::filledKey;
using test::filledSig;
using test::fromHex;
using types::Bytes;
using types::Error;
using types::to_hex;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct keyPair {
  PublicKey pub;
  PrivateKey priv;
};

keyPair makeKey(std::uint8_t seedByte) {
  // sodium_init returns 1 when the library is already initialised, so repeated calls from several
  // tests pass; a negative result means failure.
  EXPECT_GE(sodium_init(), 0);
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
  // The seed is one byte repeated, so equal arguments give the same pair and different ones give
  // different parties.
  seed.fill(seedByte);
  keyPair k;
  crypto_sign_seed_keypair(k.pub.data(), k.priv.data(), seed.data());
  return k;
}

template <typename M>
Bytes encoded(const M& m) {
  Bytes out;
  m.encode(out);
  return out;
}

TEST(RouterMessages, EncodesFieldsInOrder) {
  const routerSigReq req{1, 300};
  // Integers are written seven bits at a time, lowest first, with the top bit meaning more
  // follows: 300 is 2 * 128 + 44, hence ac (44 + 128) and then 02.
  EXPECT_EQ(to_hex(encoded(req)), "01ac02");

  const routerSigRes res{req, 5, filledSig(0x11)};
  EXPECT_EQ(to_hex(encoded(res)), "01ac0205" + std::string(128, '1'));

  const routerAnnounce ann{res, filledKey(0xaa), filledKey(0xbb), filledSig(0x22)};
  // The two keys go out ahead of the inherited response fields, although the initialiser lists
  // them after; the node's own signature comes last.
  EXPECT_EQ(to_hex(encoded(ann)), std::string(64, 'a') + std::string(64, 'b') + "01ac0205" +
                                      std::string(128, '1') + std::string(128, '2'));
}

// The smallest and largest integers bound each body's size.
TEST(RouterMessages, SizesMatchEncoding) {
  // An integer takes 1 byte for 0 and 10 for kMax. That makes a request 2 or 20 bytes; a response
  // adds a third integer and 64 signature bytes, 67 or 94; an announcement adds two 32-byte keys
  // and another signature, 195 or 222.
  const struct {
    std::uint64_t value;
    std::size_t req, res, ann;
  } cases[] = {
      {0, 2, 67, 195},
      {kMax, 20, 94, 222},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const routerSigReq req{c.value, c.value};
    const routerSigRes res{req, c.value, filledSig(1)};
    const routerAnnounce ann{res, filledKey(2), filledKey(3), filledSig(4)};
    EXPECT_EQ(req.size(), c.req);
    EXPECT_EQ(res.size(), c.res);
    EXPECT_EQ(ann.size(), c.ann);
    EXPECT_EQ(encoded(req).size(), c.req);
    EXPECT_EQ(encoded(res).size(), c.res);
    EXPECT_EQ(encoded(ann).size(), c.ann);
  }
}

// Every strict prefix of a valid body, and the body with one byte more, fails with ErrDecode and
// leaves the target as it was; the whole body decodes to the original.
template <typename M>
void checkDecoding(const M& original, const M& previous) {
  // The previous value must differ from the original, or a target overwritten by a failed decode
  // would go unnoticed.
  const Bytes body = encoded(original);
  for (std::size_t n = 0; n < body.size(); ++n) {
    M target = previous;
    const auto status = target.decode(std::span(body).first(n));
    EXPECT_TRUE(status.is(Error::ErrDecode)) << "prefix of " << n << " bytes";
    EXPECT_EQ(target, previous) << "prefix of " << n << " bytes";
  }
  Bytes longer = body;
  // The body in front of the extra byte is complete, so the failure comes from the leftover alone.
  longer.push_back(0);
  M target = previous;
  EXPECT_TRUE(target.decode(longer).is(Error::ErrDecode));
  EXPECT_EQ(target, previous);

  ASSERT_TRUE(target.decode(body).ok());
  EXPECT_EQ(target, original);

  // chop takes the record from the front and leaves what follows.
  std::span<const std::uint8_t> buf = longer;
  M chopped = previous;
  ASSERT_TRUE(chopped.chop(buf));
  EXPECT_EQ(chopped, original);
  EXPECT_EQ(buf.size(), 1u);
}

TEST(RouterMessages, DecodeIsAllOrNothing) {
  const routerSigReq oldReq{9, 9};
  const routerSigRes oldRes{oldReq, 9, filledSig(9)};
  const routerAnnounce oldAnn{oldRes, filledKey(9), filledKey(9), filledSig(9)};
  // The values mix integer lengths, so some prefixes end in the middle of an integer: 200 takes
  // the two bytes c8 01 and kMax takes ten. For kMax, v + 1 wraps to 0, which is defined for
  // unsigned integers.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{200}, kMax}) {
    SCOPED_TRACE(v);
    const routerSigReq req{v, kMax - v};
    const routerSigRes res{req, v + 1, filledSig(0x5a)};
    const routerAnnounce ann{res, filledKey(0x01), filledKey(0x02), filledSig(0xa5)};
    checkDecoding(req, oldReq);
    checkDecoding(res, oldRes);
    checkDecoding(ann, oldAnn);
  }
}

TEST(RouterMessages, SigReqWithExtraByteKeepsOldContents) {
  routerSigReq req{7, 8};
  // 01 and 02 already form a complete request, and 03 is one byte too many. The target must keep 7
  // and 8 even though both new values were readable.
  EXPECT_TRUE(req.decode(fromHex("010203")).is(Error::ErrDecode));
  EXPECT_EQ(req, (routerSigReq{7, 8}));
}

TEST(RouterMessages, OverlongIntegersDecode) {
  routerSigReq req;
  // Padded forms are accepted: 80 00 is 0 in two bytes, and 81 80 00 is 1 in three.
  ASSERT_TRUE(req.decode(fromHex("8000 8180 00")).ok());
  EXPECT_EQ(req, (routerSigReq{0, 1}));
}

TEST(RouterMessages, EqualityCoversInheritedFields) {
  const routerSigRes res{{1, 2}, 3, filledSig(4)};
  routerSigRes other = res;
  // The nonce belongs to the request part, so a comparison of the response's own fields alone
  // would miss the change.
  other.nonce = 5;
  EXPECT_NE(res, other);
  const routerAnnounce ann{res, filledKey(1), filledKey(2), filledSig(3)};
  routerAnnounce otherAnn = ann;
  otherAnn.seq = 9;
  EXPECT_NE(ann, otherAnn);
}

TEST(RouterMessages, BytesForSig) {
  const PublicKey node = filledKey(0xaa);
  const PublicKey parent = filledKey(0xbb);
  const routerSigRes res{{300, 1}, kMax, filledSig(0)};
  const std::string keys = std::string(64, 'a') + std::string(64, 'b');
  // The cast selects the request's version of bytesForSig, which leaves the port out; the
  // response's version below appends it.
  EXPECT_EQ(to_hex(static_cast<const routerSigReq&>(res).bytesForSig(node, parent).view()),
            keys + "ac0201");
  const sigBytes full = res.bytesForSig(node, parent);
  EXPECT_EQ(to_hex(full.view()), keys + "ac0201" + "ffffffffffffffffff01");

  const routerSigRes largest{{kMax, kMax}, kMax, filledSig(0)};
  // Two 32-byte keys and three integers of 10 bytes make 94, so the largest message fills kMaxSize
  // exactly and leaves no room for another field.
  EXPECT_EQ(largest.bytesForSig(node, parent).view().size(), sigBytes::kMaxSize);
}

TEST(RouterMessages, InfoAndAnnounceConvert) {
  const routerInfo info{{{1, 2}, 3, filledSig(4)}, filledKey(5), filledSig(6)};
  // An info does not hold the node's own key, so the caller supplies it here, and getInfo drops it
  // again on the way back.
  const routerAnnounce ann = info.getAnnounce(filledKey(7));
  EXPECT_EQ(ann.key, filledKey(7));
  EXPECT_EQ(ann.parent, info.parent);
  EXPECT_EQ(ann.sig, info.sig);
  EXPECT_EQ(static_cast<const routerSigRes&>(ann), static_cast<const routerSigRes&>(info));
  EXPECT_EQ(ann.getInfo(), info);
}

// A relation between node and parent signed by both, as the router builds it.
routerAnnounce signedAnnounce(const keyPair& node, const keyPair& parent, peerPort port) {
  // The signature starts out empty because the bytes to sign depend on the integers, the port and
  // both keys, but not on any signature.
  routerSigRes res{{17, 0x1234567890}, port, {}};
  const sigBytes bytes = res.bytesForSig(node.pub, parent.pub);
  res.psig = sign(parent.priv, bytes.view());
  return routerAnnounce{res, node.pub, parent.pub, sign(node.priv, bytes.view())};
}

TEST(RouterMessages, SignatureChecks) {
  const keyPair a = makeKey(1);
  const keyPair b = makeKey(2);
  const keyPair c = makeKey(3);

  const struct {
    const char* name;
    std::function<routerAnnounce()> make;
    bool valid;
  } cases[] = {
      {"child", [&] { return signedAnnounce(a, b, 4); }, true},
      {"root", [&] { return signedAnnounce(a, a, 0); }, true},
      {"root with a port", [&] { return signedAnnounce(a, a, 1); }, true},
      {"port 0 below another parent", [&] { return signedAnnounce(a, b, 0); }, false},
      {"flipped bit in sig",
       [&] {
         auto m = signedAnnounce(a, b, 4);
         m.sig[10] ^= 0x01;
         return m;
       },
       false},
      {"flipped bit in psig",
       [&] {
         auto m = signedAnnounce(a, b, 4);
         m.psig[63] ^= 0x80;
         return m;
       },
       false},
      {"port changed after signing",
       [&] {
         // Both signatures cover the port, so changing 4 to 5 after signing invalidates the two
         // together.
         auto m = signedAnnounce(a, b, 4);
         m.port = 5;
         return m;
       },
       false},
      {"seq changed after signing",
       [&] {
         auto m = signedAnnounce(a, b, 4);
         m.seq++;
         return m;
       },
       false},
      {"someone else's parent",
       [&] {
         auto m = signedAnnounce(a, b, 4);
         m.parent = c.pub;
         return m;
       },
       false},
      {"keys swapped",
       [&] {
         auto m = signedAnnounce(a, b, 4);
         // The signed bytes put the node's key before the parent's, so exchanging them changes
         // those bytes as well as the key that each signature is checked against.
         std::swap(m.key, m.parent);
         return m;
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const routerAnnounce ann = tc.make();
    EXPECT_EQ(ann.check(), tc.valid);
    // The response inside checks the parent's half of the same rules.
    const auto& res = static_cast<const routerSigRes&>(ann);
    // The expected verdict is worked out apart from check(). With a flipped bit in sig, the
    // announcement is invalid but the response inside still passes, since it knows nothing of the
    // node's own signature.
    const bool psigValid =
        verify(ann.parent, res.bytesForSig(ann.key, ann.parent).view(), ann.psig);
    const bool portValid = ann.port != 0 || ann.key == ann.parent;
    EXPECT_EQ(res.check(ann.key, ann.parent), psigValid && portValid);
  }
}

TEST(RouterMessages, ResponseChecksAgainstTheRequester) {
  const keyPair a = makeKey(1);
  const keyPair b = makeKey(2);
  const keyPair c = makeKey(3);
  // Copying into the base type keeps the integers, the port and psig but drops both keys, which is
  // why check takes them as arguments.
  const routerSigRes res = signedAnnounce(a, b, 4);
  EXPECT_TRUE(res.check(a.pub, b.pub));
  EXPECT_FALSE(res.check(c.pub, b.pub));  // signed for another requester
  EXPECT_FALSE(res.check(b.pub, a.pub));

  // A validly signed port 0 is still refused unless the node is its own parent.
  const routerSigRes zero = signedAnnounce(a, b, 0);
  EXPECT_TRUE(verify(b.pub, zero.bytesForSig(a.pub, b.pub).view(), zero.psig));
  EXPECT_FALSE(zero.check(a.pub, b.pub));
  EXPECT_TRUE(static_cast<const routerSigRes&>(signedAnnounce(a, a, 0)).check(a.pub, a.pub));
}

TEST(RouterMessages, SignatureSurvivesTheWire) {
  // A port of 2^40 needs a six-byte integer, so a decoder that cut ports to 32 bits would break
  // both signatures.
  const routerAnnounce ann = signedAnnounce(makeKey(4), makeKey(5), 1ull << 40);
  routerAnnounce back;
  ASSERT_TRUE(back.decode(encoded(ann)).ok());
  EXPECT_TRUE(back.check());
}

}  // namespace
}  // namespace corbel::network
