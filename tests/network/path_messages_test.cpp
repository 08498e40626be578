// The queued messages of the routing layer (path lookup, notify and broken, traffic): their wire
// form, how strictly a body must decode, and the traffic records' copies and pool.
#include "corbel/network/path_messages.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "corbel/network/traffic.hpp"
#include "hex.hpp"
#include "packets.hpp"

namespace corbel::network {
namespace {

using test::bytesOf;
using test::filledKey;
using test::filledSig;
using test::fromHex;
using test::packetOf;
using types::Bytes;
using types::Error;
using types::to_hex;

// Takes ten bytes on the wire, nine ff and then 01, which is the longest form an integer may have
// here.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string hexOf(std::uint8_t b, std::size_t n) {
  return to_hex(Bytes(n, b));
}

template <typename M>
Bytes encoded(const M& m) {
  // Checking size() against the bytes written here covers it for each record the tests encode.
  Bytes out;
  m.encode(out);
  EXPECT_EQ(out.size(), m.size());
  return out;
}

// Every field, for comparing whole records.
auto fields(const pathLookup& m) {
  // std::tie holds references, so the result is usable only while its record lives. A temporary
  // record lasts to the end of the full expression, which is enough for the comparisons below. A
  // field left out here would go unnoticed by them.
  return std::tie(m.source, m.dest, m.from);
}
// The members of info are listed singly because pathNotifyInfo::equal ignores the signature, which
// must be compared here.
auto fields(const pathNotify& m) {
  return std::tie(m.path, m.watermark, m.source, m.dest, m.info.seq, m.info.path, m.info.sig);
}
auto fields(const pathBroken& m) {
  return std::tie(m.path, m.watermark, m.source, m.dest);
}
auto fields(const traffic& m) {
  return std::tie(m.path, m.from, m.source, m.dest, m.watermark, m.payload);
}

pathLookup sampleLookup() {
  pathLookup m;
  m.source = filledKey(0x11);
  m.dest = filledKey(0x22);
  // 300 is 2 * 128 + 44 and encodes as ac 02, so the path mixes a one-byte and a two-byte integer.
  m.from = {1, 300};
  return m;
}

pathNotify sampleNotify() {
  pathNotify m;
  m.path = {5};
  m.watermark = 300;
  m.source = filledKey(0x11);
  m.dest = filledKey(0x22);
  m.info.seq = 1;
  m.info.path = {2};
  m.info.sig = filledSig(0x33);
  return m;
}

pathBroken sampleBroken() {
  pathBroken m;
  m.path = {};
  m.watermark = kMax;
  m.source = filledKey(0x11);
  m.dest = filledKey(0x22);
  return m;
}

// Fills the record in place, so it serves pooled records as well as local ones.
void fillTraffic(traffic& m) {
  m.path = {1};
  m.from = {2, 3};
  m.source = filledKey(0x11);
  m.dest = filledKey(0x22);
  m.watermark = 0;
  m.payload = packetOf(Bytes{0xab, 0xcd});
}

// Records that hold something else, to see that a failed decode keeps it.
template <typename M>
M sentinel() {
  M m;
  m.source = filledKey(0x77);
  m.dest = filledKey(0x78);
  // The requires checks let one template serve all the records: pathLookup, for one, has no path
  // or watermark. A traffic payload is not set here, so tests that need one add it themselves.
  if constexpr (requires { m.path; }) m.path = {7, 7, 7};
  if constexpr (requires { m.watermark; }) m.watermark = 7;
  if constexpr (requires { m.from; }) m.from = {8};
  if constexpr (requires { m.info; }) {
    m.info.seq = 9;
    m.info.path = {9};
    m.info.sig = filledSig(9);
  }
  return m;
}

TEST(PathMessages, SizesOfTheSmallestMessages) {
  // Two 32-byte keys and the single 0 byte that ends the empty path make 65.
  pathLookup lookup;
  EXPECT_EQ(lookup.size(), 65u);
  EXPECT_EQ(encoded(lookup).size(), 65u);

  pathBroken broken;
  // The widest watermark gives 1 byte for the empty path, 10 for the watermark and 64 for the
  // keys, 75 in all.
  broken.watermark = kMax;
  EXPECT_EQ(broken.size(), 75u);
  EXPECT_EQ(encoded(broken).size(), 75u);

  pathNotify notify;
  notify.watermark = kMax;
  EXPECT_EQ(notify.size(), 75u + 1 + 1 + 64);  // info: seq 0, empty path, signature

  // The payload has no length prefix, so n bytes add exactly n. The fixed 76 is two empty paths,
  // 64 key bytes and a ten-byte watermark.
  for (std::size_t n : {0u, 1u, 1000u}) {
    traffic t;
    t.watermark = kMax;
    t.payload = packetOf(Bytes(n, 0x5a));
    EXPECT_EQ(t.size(), 76 + n);
    EXPECT_EQ(encoded(t).size(), 76 + n);
  }
}

TEST(PathMessages, FieldsGoOnTheWireInOrder) {
  const std::string k11 = hexOf(0x11, 32);
  const std::string k22 = hexOf(0x22, 32);
  EXPECT_EQ(to_hex(encoded(sampleLookup())), k11 + k22 + "01ac0200");
  // Path 5 with its closing 0, watermark 300 as ac 02, both keys, then info: seq 1, path 2 with
  // its closing 0, and the bare signature.
  EXPECT_EQ(to_hex(encoded(sampleNotify())),
            "0500"
            "ac02" +
                k11 + k22 +
                "01"
                "0200" +
                hexOf(0x33, 64));
  EXPECT_EQ(to_hex(encoded(sampleBroken())),
            "00"
            "ffffffffffffffffff01" +
                k11 + k22);
  // Here the watermark follows the keys, whereas notify and broken carry it before them.
  traffic t;
  fillTraffic(t);
  EXPECT_EQ(to_hex(encoded(t)),
            "0100"
            "020300" +
                k11 + k22 +
                "00"
                "abcd");
}

template <typename M>
void expectRoundTrip(const M& m) {
  // Decoding into a record that already holds other values exposes any field that decode fails to
  // set. The encoded bytes are gone before the comparison, so the record must own what it decoded.
  M back = sentinel<M>();
  ASSERT_TRUE(back.decode(encoded(m)).ok());
  EXPECT_TRUE(fields(back) == fields(m));
}

TEST(PathMessages, DecodeGivesBackWhatWasEncoded) {
  pathLookup lookup = sampleLookup();
  expectRoundTrip(lookup);
  // 127 is the largest one-byte integer and 128 the smallest that needs two.
  lookup.from = {kMax, 1, 127, 128};
  expectRoundTrip(lookup);

  pathNotify notify = sampleNotify();
  expectRoundTrip(notify);
  notify.path = {};
  notify.watermark = 0;
  notify.info.seq = kMax;
  notify.info.path = {kMax, 2};
  expectRoundTrip(notify);

  pathBroken broken = sampleBroken();
  expectRoundTrip(broken);
  broken.path = {4, 5, 6};
  broken.watermark = 3;
  expectRoundTrip(broken);

  traffic t;
  fillTraffic(t);
  expectRoundTrip(t);
  // A payload longer than 65535 bytes shows that its length is not held to 16 bits.
  t.payload = packetOf(Bytes(70000, 0xee));
  t.path = {};
  t.watermark = kMax;
  expectRoundTrip(t);
}

// A body must decode from exactly its bytes: no prefix of it is a message, nor is it with a byte
// more. On failure the record keeps what it held.
template <typename M>
void expectExactBody(const M& m) {
  const Bytes body = encoded(m);
  for (std::size_t n = 0; n < body.size(); ++n) {
    // A fresh target for each cut, so that one failed decode cannot affect the check of the next.
    M target = sentinel<M>();
    const auto st = target.decode(std::span(body).first(n));
    EXPECT_TRUE(st.is(Error::ErrDecode)) << n << " of " << body.size() << " bytes";
    EXPECT_TRUE(fields(target) == fields(sentinel<M>())) << n << " of " << body.size() << " bytes";
  }
  Bytes longer = body;
  longer.push_back(0);
  M target = sentinel<M>();
  EXPECT_TRUE(target.decode(longer).is(Error::ErrDecode)) << "one byte more";
  EXPECT_TRUE(fields(target) == fields(sentinel<M>()));
}

// Traffic is not checked this way: its payload takes whatever follows the watermark, so a longer
// body is still a valid message.
TEST(PathMessages, BodiesMustDecodeFromExactlyTheirBytes) {
  expectExactBody(sampleLookup());
  expectExactBody(sampleNotify());
  expectExactBody(sampleBroken());
}

TEST(PathMessages, NotifyInfoMustEndWithItsSignature) {
  // The signature is the last field: one byte short of it, or one byte after it, is refused.
  const Bytes body = encoded(sampleNotify());
  for (std::size_t n : {body.size() - 1, body.size() + 1}) {
    Bytes cut = body;
    // The body is 135 bytes, so this tries 134 and 136. The fill byte matters only when growing,
    // where it repeats the signature's own byte.
    cut.resize(n, 0x33);
    pathNotify target = sentinel<pathNotify>();
    EXPECT_TRUE(target.decode(cut).is(Error::ErrDecode)) << n;
    EXPECT_TRUE(fields(target) == fields(sentinel<pathNotify>()));
  }
  // The uncut body must decode, which shows that the refusals above come from the length alone.
  pathNotify target;
  EXPECT_TRUE(target.decode(body).ok());
}

TEST(PathMessages, BadIntegersAndPathsAreRefused) {
  const std::string k11 = hexOf(0x11, 32);
  const std::string k22 = hexOf(0x22, 32);
  struct badCase {
    std::string name;
    std::string hex;
  };
  // Nine bytes carry 63 bits, so a tenth may add only the top bit: 01 fits, 02 would be 2^64. In
  // the last case the path goes on through the watermark and the keys, which hold no 0 byte to end
  // it.
  const badCase brokenCases[] = {
      {"watermark of 11 bytes",
       "00"
       "ffffffffffffffffff8101" +
           k11 + k22},
      {"watermark with a tenth byte of 2",
       "00"
       "ffffffffffffffffff02" +
           k11 + k22},
      {"path without its terminator",
       "01"
       "ffffffffffffffffff01" +
           k11 + k22},
  };
  for (const badCase& c : brokenCases) {
    pathBroken target = sentinel<pathBroken>();
    EXPECT_TRUE(target.decode(fromHex(c.hex)).is(Error::ErrDecode)) << c.name;
    EXPECT_TRUE(fields(target) == fields(sentinel<pathBroken>())) << c.name;
  }
  // Over-long integers are accepted: 80 00 is 0, and ends a path.
  pathBroken b;
  ASSERT_TRUE(b.decode(fromHex("018000"
                               "8000" +
                               k11 + k22))
                  .ok());
  EXPECT_EQ(b.path, Path{1});
  EXPECT_EQ(b.watermark, 0u);
}

TEST(PathNotifyInfo, SignsSeqAndPathOnly) {
  // sodium_init gives 0 the first time and 1 if the library is already set up; only a negative
  // result is a failure.
  ASSERT_GE(sodium_init(), 0);
  PublicKey pub;
  PrivateKey priv;
  crypto_sign_keypair(pub.data(), priv.data());
  PublicKey other;
  PrivateKey otherPriv;
  crypto_sign_keypair(other.data(), otherPriv.data());

  pathNotifyInfo info;
  info.seq = 300;
  info.path = {1, 200};
  info.sign(priv);
  // The signed bytes: seq, then the path with its terminator; plain Ed25519.
  const Bytes signedBytes = fromHex(
      "ac02"
      "01c80100");
  // Verifying with libsodium directly pins the exact bytes signed, which a sign and checkSig pair
  // that agreed on some other layout would not. Here 300 is ac 02 and 200 is c8 01.
  EXPECT_EQ(crypto_sign_verify_detached(info.sig.data(), signedBytes.data(), signedBytes.size(),
                                        pub.data()),
            0);
  EXPECT_TRUE(info.checkSig(pub));
  EXPECT_FALSE(info.checkSig(other));

  // The copy keeps the old signature, so changing either signed field must make checkSig fail.
  pathNotifyInfo changed = info;
  changed.seq = 301;
  EXPECT_FALSE(changed.checkSig(pub));
  EXPECT_FALSE(changed.equal(info));
  changed = info;
  changed.path = {1, 201};
  EXPECT_FALSE(changed.checkSig(pub));
  EXPECT_FALSE(changed.equal(info));
  changed = info;
  changed.sig = filledSig(0);
  EXPECT_TRUE(changed.equal(info));  // the signature is not compared
}

// --- traffic -------------------------------------------------------------------------------------

TEST(Traffic, PayloadIsEverythingAfterTheWatermark) {
  traffic t;
  fillTraffic(t);
  t.payload = {};
  const Bytes header = encoded(t);  // ends right after the watermark

  traffic target = sentinel<traffic>();
  // The old payload must be emptied by a body that ends at the watermark, not left in place.
  target.payload = packetOf(Bytes{1, 2, 3});
  ASSERT_TRUE(target.decode(header).ok());
  EXPECT_TRUE(target.payload.empty());
  EXPECT_TRUE(fields(target) == fields(t));

  // A lone zero byte after the watermark is payload, not a terminator or padding.
  Bytes withPayload = header;
  withPayload.push_back(0x00);
  ASSERT_TRUE(target.decode(withPayload).ok());
  EXPECT_EQ(bytesOf(target.payload), Bytes{0x00});
}

TEST(Traffic, DecodeReplacesPathsInsteadOfAppending) {
  traffic t;
  fillTraffic(t);
  traffic target;
  // Longer than the decoded path, so appended or leftover entries would show in the comparison.
  target.path = {9, 9, 9, 9};
  target.from = {9};
  target.payload = packetOf(Bytes(500, 9));
  ASSERT_TRUE(target.decode(encoded(t)).ok());
  EXPECT_TRUE(fields(target) == fields(t));
}

TEST(Traffic, TruncatedOrMalformedBodiesLeaveTheRecordAlone) {
  traffic t;
  fillTraffic(t);
  t.payload = {};
  const Bytes header = encoded(t);
  // Every cut before the end of the watermark fails, inside either key in particular.
  for (std::size_t n = 0; n < header.size(); ++n) {
    traffic target = sentinel<traffic>();
    target.payload = packetOf(Bytes{4, 5, 6});
    traffic before = sentinel<traffic>();
    // The sentinel has no payload of its own, so the expected record needs the same one to show
    // that a failed decode keeps it.
    before.payload = target.payload;
    EXPECT_TRUE(target.decode(std::span(header).first(n)).is(Error::ErrDecode)) << n;
    EXPECT_TRUE(fields(target) == fields(before)) << n;
  }
  const std::string keys = hexOf(0x11, 32) + hexOf(0x22, 32);
  const std::string malformed[] = {
      "00"
      "00" +
          keys + "ffffffffffffffffff02",  // watermark above 2^64-1
      "00"
      "00" +
          keys + "ffffffffffffffffff8101",  // watermark of 11 bytes
      "00"
      "01" +
          keys,  // `from` runs through the keys, unterminated
  };
  for (const std::string& hex : malformed) {
    traffic target = sentinel<traffic>();
    EXPECT_TRUE(target.decode(fromHex(hex)).is(Error::ErrDecode)) << hex;
    EXPECT_TRUE(fields(target) == fields(sentinel<traffic>())) << hex;
  }
}

TEST(Traffic, CopyFromMakesAnIndependentCopy) {
  traffic original;
  fillTraffic(original);
  traffic copy;
  // Longer contents than the original's, so copyFrom must replace what was there.
  copy.path = {5, 5, 5, 5, 5};
  copy.payload = packetOf(Bytes(100, 5));
  copy.copyFrom(original);
  EXPECT_TRUE(fields(copy) == fields(original));

  // Changes elements in place, grows a path and writes through the payload's data pointer, so
  // storage shared with the copy would show up below.
  original.path[0] = 42;
  original.from.push_back(42);
  original.payload.data()[0] = 42;
  original.source[0] = 42;
  original.watermark = 42;
  EXPECT_EQ(copy.path, Path{1});
  EXPECT_EQ(copy.from, (Path{2, 3}));
  EXPECT_EQ(bytesOf(copy.payload), (Bytes{0xab, 0xcd}));
  EXPECT_EQ(copy.source, filledKey(0x11));
  EXPECT_EQ(copy.watermark, 0u);
}

TEST(Traffic, ReleasedRecordsComeBackCleared) {
  trafficHandle first = allocTraffic();
  fillTraffic(*first);
  first->path.assign(50, 1);
  // Kept only to compare addresses; the record must not be read through it once the handle is
  // reset. The capacity is likewise taken before the reset.
  const traffic* address = first.get();
  const std::size_t pathCapacity = first->path.capacity();
  first.reset();  // back to the pool

  trafficHandle again = allocTraffic();
  // The pool must hand back the record just released, with its fields cleared but the path's
  // storage kept for reuse. The watermark goes back to kMax, not to 0.
  EXPECT_EQ(again.get(), address);
  EXPECT_TRUE(again->path.empty());
  EXPECT_GE(again->path.capacity(), pathCapacity);
  EXPECT_TRUE(again->from.empty());
  EXPECT_TRUE(again->payload.empty());
  EXPECT_EQ(again->source, PublicKey{});
  EXPECT_EQ(again->dest, PublicKey{});
  EXPECT_EQ(again->watermark, kMax);

  // Two records in use at once are distinct.
  trafficHandle second = allocTraffic();
  // This holds only because again still owns its record, which the pool therefore cannot hand out
  // a second time.
  EXPECT_NE(second.get(), again.get());
}

}  // namespace
}  // namespace corbel::network
