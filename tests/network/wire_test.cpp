/*
 * Pins the byte layout of the link protocol: base-128 integers, fixed-size slices, zero-terminated
 * paths and length-prefixed frames. The cases are mostly tables of hex strings that go through an
 * encoder or decoder and are compared byte for byte. The chop functions take a span by reference
 * and move it past what they read, so the size left over tells how much was consumed. A refused
 * chop has to leave both its target and the span as they were.
 */
#include "corbel/network/wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corbel/types/addr.hpp"
#include "hex.hpp"

namespace corbel::network {
namespace {

using test::fromHex;
using types::Bytes;
using types::Error;
using types::to_hex;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Gives the vector span operations such as subspan without copying. The result points into b, so
// it is valid only until b is resized or destroyed.
std::span<const std::uint8_t> view(const Bytes& b) {
  return b;
}

// Each byte carries seven bits, lowest group first, and a set high bit means that more follow. For
// 300 the low seven bits are 2c, written as ac with the high bit set, and the remaining 2 follows
// as 02.
TEST(WireUint, EncodesShortestForm) {
  const struct {
    std::uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16383, "ff7f"},
      {16384, "808001"},
      {std::uint64_t{1} << 63, "80808080808080808001"},
      {kMax, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes want = fromHex(c.hex);
    EXPECT_EQ(wireSizeUint(c.value), want.size());
    Bytes out = {0xee};  // appends after what is there
    wireAppendUint(out, c.value);
    EXPECT_EQ(to_hex(out), "ee" + to_hex(want));

    // Skips the ee seed, so decoding starts at the integer itself. An empty span afterwards shows
    // that the decoder took exactly the bytes the encoder wrote.
    std::span<const std::uint8_t> buf = view(out).subspan(1);
    std::uint64_t v = 0;
    ASSERT_TRUE(wireChopUint(v, buf));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(buf.empty());
  }
}

// wireChopUint and the byte-at-a-time reader of link lengths must agree on every input.
TEST(WireUint, DecodesAndRefuses) {
  // Nine bytes carry 63 bits, so a tenth may add only bit 63. That is why nine ff bytes followed
  // by 00 give the maximum shifted right by one, followed by 01 give the full maximum, and
  // followed by 02 are refused.
  const struct {
    const char* hex;
    std::optional<std::uint64_t> value;  // nothing: refused
    std::size_t consumed;
  } cases[] = {
      {"00", 0, 1},
      {"8000", 0, 2},  // over-long forms are accepted
      {"ac02ff", 300, 2},
      {"ffffffffffffffffff01", kMax, 10},
      {"ffffffffffffffffff00", kMax >> 1, 10},
      {"80808080808080808000", 0, 10},
      {"ffffffffffffffffff02", std::nullopt, 0},  // tenth byte above 1 overflows
      {"ffffffffffffffffff81", std::nullopt, 0},  // tenth byte may not continue
      {"8080808080808080808000", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"80", std::nullopt, 0},
      {"ffffffffffffffffff", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = fromHex(c.hex);
    std::span<const std::uint8_t> buf = in;
    // No case decodes to this value, so a refusal that still writes to the target is noticed
    // below.
    std::uint64_t v = 12345;
    const bool ok = wireChopUint(v, buf);
    ASSERT_EQ(ok, c.value.has_value());
    if (ok) {
      EXPECT_EQ(v, *c.value);
      EXPECT_EQ(in.size() - buf.size(), c.consumed);
    } else {
      EXPECT_EQ(v, 12345u);
      EXPECT_EQ(buf.size(), in.size());
    }

    wireUintReader reader;
    auto step = wireUintReader::step::more;
    // Counts the bytes handed over. The loop stops at the first step other than more, so on
    // success fed has to equal the length that wireChopUint consumed.
    std::size_t fed = 0;
    while (fed < in.size() && step == wireUintReader::step::more) step = reader.feed(in[fed++]);
    if (c.value) {
      EXPECT_EQ(step, wireUintReader::step::done);
      EXPECT_EQ(reader.value(), *c.value);
      EXPECT_EQ(fed, c.consumed);
    } else {
      // Input that merely runs out leaves the reader waiting at more, so the check rules out done
      // rather than asking for one particular step.
      EXPECT_NE(step, wireUintReader::step::done);
    }
  }
}

TEST(WireSlice, ChopsExactlyOrNothing) {
  const Bytes in = fromHex("0102030405");
  std::span<const std::uint8_t> buf = in;
  std::array<std::uint8_t, 3> three{};
  ASSERT_TRUE(wireChopSlice(three, buf));
  EXPECT_EQ(to_hex(three), "010203");
  EXPECT_EQ(buf.size(), 2u);
  // Cleared so that a partial copy would show: two bytes are left where three are needed, and
  // neither 04 nor 05 may reach the target.
  three = {};
  EXPECT_FALSE(wireChopSlice(three, buf));
  EXPECT_EQ(to_hex(three), "000000");
  EXPECT_EQ(buf.size(), 2u);
}

// A path is its integers in order, closed by a zero, so {300, 1} becomes ac02, 01, 00. A zero
// element inside a path would read back as its end.
TEST(WirePath, EncodesWithTerminator) {
  const struct {
    Path path;
    const char* hex;
  } cases[] = {
      {{}, "00"},
      {{1, 2, 3}, "01020300"},
      {{300, 1}, "ac020100"},
      {{kMax}, "ffffffffffffffffff0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes out;
    wireAppendPath(out, c.path);
    EXPECT_EQ(to_hex(out), to_hex(fromHex(c.hex)));
    EXPECT_EQ(wireSizePath(c.path), out.size());
  }
}

TEST(WirePath, DecodesAndRefuses) {
  const struct {
    const char* hex;
    std::optional<Path> path;  // nothing: refused
    // Signed because a refusal is reported as -1. On success the count includes the terminator,
    // and bytes after it are left unread.
    std::ptrdiff_t consumed;
  } cases[] = {
      {"00", Path{}, 1},
      {"0001", Path{}, 1},
      {"01020300", Path{1, 2, 3}, 4},
      {"01800005 00", Path{1}, 3},  // 80 00 is zero, so it ends the path
      {"ac0200ff", Path{300}, 3},
      {"", std::nullopt, -1},
      {"0102", std::nullopt, -1},  // no terminator
      {"01ff", std::nullopt, -1},  // integer runs off the end
      {"01ffffffffffffffffff0200", std::nullopt, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = fromHex(c.hex);
    // Decoding appends to what the path holds; a failure leaves it as it was.
    Path path = {7, 8};
    EXPECT_EQ(wireDecodePath(path, in), c.consumed);
    Path want = {7, 8};
    if (c.path) want.insert(want.end(), c.path->begin(), c.path->end());
    EXPECT_EQ(path, want);

    // The same input through the span form: success moves the span by the same count, and refusal
    // leaves it at full size, which makes the difference zero.
    Path chopped;
    std::span<const std::uint8_t> buf = in;
    EXPECT_EQ(wireChopPath(chopped, buf), c.path.has_value());
    EXPECT_EQ(in.size() - buf.size(), c.path ? static_cast<std::size_t>(c.consumed) : 0);
  }
}

// Long paths cross the fixed scratch area of the decoder.
TEST(WirePath, LongPathsRoundTrip) {
  // The lengths sit just below, at and just above one scratch area, then at two full areas and at
  // two plus a partly filled third.
  for (std::size_t n : {kWirePathScratch - 1, kWirePathScratch, kWirePathScratch + 1,
                        2 * kWirePathScratch, 2 * kWirePathScratch + 44}) {
    SCOPED_TRACE(n);
    Path path(n);
    // Adding 1 keeps every element above zero, so none ends the path early. The values 1, 978,
    // 1955 and so on also mix encodings of one byte and of several.
    for (std::size_t i = 0; i < n; ++i) path[i] = i * 977 + 1;
    Bytes out;
    wireAppendPath(out, path);
    Path back = {42};
    ASSERT_EQ(wireDecodePath(back, out), static_cast<std::ptrdiff_t>(out.size()));
    EXPECT_EQ(back.front(), 42u);
    EXPECT_TRUE(std::equal(back.begin() + 1, back.end(), path.begin(), path.end()));

    // Losing the terminator after the scratch area has been flushed still restores the target.
    out.pop_back();
    Path untouched = {42};
    EXPECT_EQ(wireDecodePath(untouched, out), -1);
    EXPECT_EQ(untouched, Path{42});
  }
}

// A message that reports the wrong size.
struct lyingMessage {
  // size() returns claimed whatever encode() appends, so a test can make the two agree or differ.
  std::size_t claimed;
  std::size_t written;
  std::size_t size() const { return claimed; }
  void encode(Bytes& out) const { out.insert(out.end(), written, 0xab); }
};

// The length counts the type byte as well as the body: two body bytes give 03, then type 09, then
// abab, and an empty body gives length 01.
TEST(WireFrame, AppendsLengthTypeAndBody) {
  Bytes out = {0xee};
  wireAppendFrame(out, wirePacketType::typeKeepAlive, lyingMessage{0, 0});
  wireAppendFrame(out, wirePacketType::typeTraffic, lyingMessage{2, 2});
  EXPECT_EQ(to_hex(out),
            "ee"
            "0101"
            "0309abab");

  Bytes big;
  // With the type byte the length is 201, which no longer fits seven bits: 201 is 128 + 73,
  // written as c9 01. Two length bytes and 201 frame bytes make 203.
  wireAppendFrame(big, wirePacketType::typeTraffic, lyingMessage{200, 200});
  EXPECT_EQ(to_hex(std::span(big).first(3)), "c90109");  // L = 201
  EXPECT_EQ(big.size(), 203u);
}

// Covers both directions, one byte too many and one too few. The length goes out ahead of the
// body, so a wrong size would make the reader look for the next frame in the wrong place. Each
// death statement runs in a child process, so out stays empty here.
TEST(WireFrameDeathTest, EncoderThatMisreportsItsSizeStops) {
  Bytes out;
  EXPECT_DEATH(wireEncode(out, wirePacketType::typeTraffic, lyingMessage{2, 3}),
               "this should never happen");
  EXPECT_DEATH(wireAppendFrame(out, wirePacketType::typeTraffic, lyingMessage{3, 2}),
               "this should never happen");
}

// Frames as a link reads them: the length, the frame bytes, then the classification.
TEST(WireFrame, Classifies) {
  constexpr std::uint64_t kMaxMessage = 131070;
  const struct {
    const char* hex;
    std::optional<Error> error;
    // Type and body are compared only when no error is expected, so the refused cases leave them
    // at zero.
    wirePacketType type;
    std::size_t body;
  } cases[] = {
      {"0101", std::nullopt, wirePacketType::typeKeepAlive, 0},
      {"0100", std::nullopt, wirePacketType::typeDummy, 0},
      {"0302aabb", std::nullopt, wirePacketType::typeSigReq, 2},
      {"0109", std::nullopt, wirePacketType::typeTraffic, 0},
      {"00", Error::ErrEmptyMessage, {}, 0},
      {"010a", Error::ErrUnrecognizedMessage, {}, 0},
      {"02ff00", Error::ErrUnrecognizedMessage, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = fromHex(c.hex);
    std::span<const std::uint8_t> buf = in;
    std::uint64_t length = 0;
    ASSERT_TRUE(wireChopUint(length, buf));
    // A zero length passes this limit check. It is wireSplitFrame that refuses it, as there is no
    // type byte to read.
    ASSERT_TRUE(wireCheckFrameLength(length, kMaxMessage).ok());
    ASSERT_EQ(buf.size(), length);
    const auto frame = wireSplitFrame(buf);
    if (c.error) {
      ASSERT_FALSE(frame.ok());
      EXPECT_TRUE(frame.error().is(*c.error));
      EXPECT_EQ(frame.error().message(), types::to_string(*c.error));
    } else {
      ASSERT_TRUE(frame.ok()) << frame.error().message();
      EXPECT_EQ(frame.value().type, c.type);
      EXPECT_EQ(frame.value().body.size(), c.body);
      // The body is a view into the input just behind the type byte, not a copy, so it must not
      // outlive the buffer.
      EXPECT_EQ(frame.value().body.data(), buf.data() + 1);
    }
  }
}

// The limit itself is still allowed and one more is refused. The largest 64-bit value shows that
// the comparison does not wrap.
TEST(WireFrame, LengthLimit) {
  EXPECT_TRUE(wireCheckFrameLength(131070, 131070).ok());
  EXPECT_TRUE(wireCheckFrameLength(131071, 131070).is(Error::ErrOversizedMessage));
  EXPECT_TRUE(wireCheckFrameLength(kMax, 131070).is(Error::ErrOversizedMessage));
}

}  // namespace
}  // namespace corbel::network
