#include "src/tun/vnet_offload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <tuple>
#include <vector>

namespace ostrelld::tun::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFIN = 0x01, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;

// RFC 1071 over big-endian words, written independently of the code under test.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2 == 1) sum += p[n - 1] << 8;
  return sum;
}
std::uint16_t foldSum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
// The transport checksum over IPv6 verifies when the sum over pseudo-header and segment is 0xffff.
// The transport header starts at `at`, past any extension headers.
bool transportChecksumValid(const Bytes& packet, std::uint8_t protocol, std::size_t at = 40) {
  const std::size_t upper = packet.size() - at;
  std::uint32_t sum = sum16(&packet[8], 32);
  sum += static_cast<std::uint32_t>(upper >> 16) + (upper & 0xffff) + protocol;
  return foldSum(sum16(&packet[at], upper, sum)) == 0xffff;
}

// A header's fields, comparable and printable.
auto fields(const header& h) {
  return std::tuple(h.flags, h.gsoType, h.hdrLen, h.gsoSize, h.csumStart, h.csumOffset);
}

std::uint32_t seqOf(const Bytes& p) {
  // The first byte is widened before the shift because a value of 0x80 or more shifted by 24 does
  // not fit in an int.
  return (std::uint32_t{p[44]} << 24) | (p[45] << 16) | (p[46] << 8) | p[47];
}

Bytes ipv6(std::uint8_t next, std::size_t upperLength) {
  Bytes p(40 + upperLength);
  p[0] = 0x60;
  // Only the low 16 bits of the length fit: 66032 is stored as 496.
  p[4] = static_cast<std::uint8_t>(upperLength >> 8);
  p[5] = static_cast<std::uint8_t>(upperLength);
  p[6] = next;
  p[7] = 64;
  for (int i = 0; i < 16; ++i) {
    p[8 + i] = static_cast<std::uint8_t>(0xfd + i);
    p[24 + i] = static_cast<std::uint8_t>(0x20 + 3 * i);
  }
  return p;
}

// A TCP segment with a 32-byte header (options) and `payload` bytes counting up from 1.
Bytes tcpSegment(std::size_t payload, std::uint8_t flags, std::uint32_t seq) {
  // The checksum at bytes 56 and 57 stays zero, so a large segment built here is not valid until
  // it is split or fixed.
  Bytes p = ipv6(6, 32 + payload);
  p[40] = 0x12;  // ports
  p[42] = 0x34;
  for (int b = 0; b < 4; ++b) p[44 + b] = static_cast<std::uint8_t>(seq >> (24 - 8 * b));
  // The high four bits count 32-bit words: 8 words make 32 bytes.
  p[52] = 8 << 4;  // 32-byte header
  p[53] = flags;
  p[54] = 0xff;  // window
  for (std::size_t i = 0; i < payload; ++i) p[72 + i] = static_cast<std::uint8_t>(i + 1);
  return p;
}

TEST(TcpSegments, SplitsAtTheMssWithHeadersSequenceFlagsAndChecksumsOfEach) {
  struct Case {
    std::size_t payload;
    std::uint16_t mss;
    std::size_t segments;
  };
  // 2999 bytes leave a last segment of 999, and 64000 at 1348 give 47 full ones and 644 bytes. No
  // payload still makes one segment, since a bare ACK has to be sent too.
  for (const Case c : {Case{3000, 1000, 3}, Case{2999, 1000, 3}, Case{1000, 1000, 1},
                       Case{64000, 1348, 48}, Case{0, 1348, 1}, Case{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.payload << " bytes at MSS " << c.mss);
    // At an MSS of 1000 the second segment starts at 0xffffffe8 and the third, past the wrap, at
    // 976.
    const std::uint32_t seq = 0xfffffc00;  // wraps within the split
    const Bytes big = tcpSegment(c.payload, kCWR | kACK | kPSH | kFIN, seq);
    const tcpSegments split(big, c.mss);
    ASSERT_EQ(split.count(), c.segments);

    Bytes payload;
    for (std::size_t i = 0; i < split.count(); ++i) {
      Bytes out(72 + c.mss);
      const std::size_t n = split.write(i, out);
      ASSERT_GE(n, 72u);
      out.resize(n);
      const bool first = i == 0, last = i + 1 == split.count();
      EXPECT_EQ((out[4] << 8) | out[5], n - 40);
      EXPECT_EQ(seqOf(out), static_cast<std::uint32_t>(seq + i * c.mss));
      // CWR belongs to the first segment, PSH and FIN to the last, and ACK to each. A lone segment
      // is both first and last and keeps all four.
      EXPECT_EQ(out[53], kACK | (first ? kCWR : 0) | (last ? kPSH | kFIN : 0));
      EXPECT_TRUE(transportChecksumValid(out, 6));
      // Version, next header, addresses and ports as they were.
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4, big.begin()));
      EXPECT_TRUE(std::equal(out.begin() + 6, out.begin() + 44, big.begin() + 6));
      payload.insert(payload.end(), out.begin() + 72, out.end());
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.begin() + 72, big.end()));
    Bytes room(70000);
    // An index past the end writes nothing, however much room there is.
    EXPECT_EQ(split.write(split.count(), room), 0u);
    EXPECT_EQ(split.write(0, std::span(room).first(71)), 0u);  // no room for the headers
  }
}

// `segment` with extension headers put between its IPv6 and TCP headers, each given as its type
// and its length in units of 8 bytes.
Bytes withExtensions(const Bytes& segment,
                     std::initializer_list<std::pair<std::uint8_t, std::size_t>> extensions) {
  Bytes p(segment.begin(), segment.begin() + 40);
  std::size_t nextField = 6;
  for (const auto& [type, units] : extensions) {
    p[nextField] = type;
    nextField = p.size();
    p.resize(p.size() + 8 * units, 0x01);  // PadN-like filler
    p[nextField + 1] = static_cast<std::uint8_t>(units - 1);
  }
  p[nextField] = 6;
  p.insert(p.end(), segment.begin() + 40, segment.end());
  p[4] = static_cast<std::uint8_t>((p.size() - 40) >> 8);
  p[5] = static_cast<std::uint8_t>(p.size() - 40);
  return p;
}

// The host's TCP stack hands such segments over too when a socket sets IPv6 options.
TEST(TcpSegments, EachSegmentKeepsHopByHopAndDestinationOptions) {
  for (const auto& extensions :
       {std::initializer_list<std::pair<std::uint8_t, std::size_t>>{{60, 1}}, {{0, 1}, {60, 2}}}) {
    const Bytes big = withExtensions(tcpSegment(2500, kACK | kPSH, 7), extensions);
    std::size_t tcpAt = 40;
    for (const auto& e : extensions) tcpAt += 8 * e.second;
    SCOPED_TRACE(testing::Message() << "TCP at " << tcpAt);
    const tcpSegments split(big, 1000);
    ASSERT_EQ(split.count(), 3u);
    Bytes payload;
    for (std::size_t i = 0; i < split.count(); ++i) {
      Bytes out(tcpAt + 32 + 1000);
      out.resize(split.write(i, out));
      ASSERT_GT(out.size(), tcpAt + 32);
      EXPECT_EQ((out[4] << 8) | out[5], out.size() - 40);
      EXPECT_TRUE(
          std::equal(out.begin() + 6, out.begin() + static_cast<long>(tcpAt), big.begin() + 6));
      EXPECT_EQ(out[tcpAt + 13], kACK | (i == 2 ? kPSH : 0));
      EXPECT_TRUE(transportChecksumValid(out, 6, tcpAt));
      payload.insert(payload.end(), out.begin() + static_cast<long>(tcpAt + 32), out.end());
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(),
                           big.begin() + static_cast<long>(tcpAt + 32), big.end()));
  }
}

TEST(TcpSegments, RefusesWhatIsNotATcpSegmentOverIPv6) {
  Bytes udp = ipv6(17, 100);
  Bytes shortTcp = tcpSegment(10, kACK, 1);
  shortTcp.resize(59);
  Bytes badOffset = tcpSegment(10, kACK, 1);
  badOffset[52] = 4 << 4;  // below the 20-byte minimum
  Bytes pastEnd = tcpSegment(0, kACK, 1);
  pastEnd[52] = 15 << 4;  // 60 bytes of header in 32
  Bytes ipv4 = tcpSegment(10, kACK, 1);
  ipv4[0] = 0x45;
  // The checksum of a segment behind a routing header covers another destination.
  const Bytes routed = withExtensions(tcpSegment(10, kACK, 1), {{43, 1}});
  Bytes longOptions = withExtensions(tcpSegment(10, kACK, 1), {{60, 1}});
  longOptions[41] = 200;  // past the end
  for (const Bytes& p : {udp, shortTcp, badOffset, pastEnd, ipv4, routed, longOptions, Bytes{}}) {
    EXPECT_EQ(tcpSegments(p, 1000).count(), 0u);
  }
  EXPECT_EQ(tcpSegments(tcpSegment(10, kACK, 1), 0).count(), 0u);
}

// The segments a large one splits into, each in a buffer of its own.
std::vector<Bytes> split(const Bytes& big, std::uint16_t mss) {
  const tcpSegments segments(big, mss);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < segments.count(); ++i) {
    Bytes one(72 + mss);
    one.resize(segments.write(i, one));
    out.push_back(std::move(one));
  }
  return out;
}

// The spans point into `packets`, which must outlive them. A temporary passed here lasts until the
// end of the full expression, long enough for a call around it.
std::vector<std::span<const std::uint8_t>> spans(const std::vector<Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

TEST(TcpRun, SegmentsOfOneFlowBecomeOneLargeSegmentForTheHost) {
  const Bytes big = tcpSegment(5000, kACK | kPSH, 77);
  const std::vector<Bytes> segments = split(big, 1200);  // 4 x 1200 and 200 with PSH
  ASSERT_EQ(tcpRun(spans(segments)), 5u);

  Bytes out(kHeaderSize + 40 + 65535);
  out.resize(coalesce(spans(segments), out));
  ASSERT_EQ(out.size(), kHeaderSize + big.size());
  const header h = decode(std::span<const std::uint8_t, kHeaderSize>(out.data(), kHeaderSize));
  // The header length is 40 + 32, the GSO size is the payload of a full segment, and the checksum
  // lies 16 bytes into the TCP header, at byte 56.
  EXPECT_EQ(fields(h), fields({kNeedsChecksum, kGsoTCPv6, 72, 1200, 40, 16}));
  Bytes packet(out.begin() + kHeaderSize, out.end());
  ASSERT_TRUE(completeChecksum(packet, h));  // as the host will
  EXPECT_TRUE(transportChecksumValid(packet, 6));
  packet[56] = big[56];  // only the checksum may differ from the original
  packet[57] = big[57];
  EXPECT_EQ(packet, big);
}

// Gives a changed segment a right checksum again.
void fixChecksum(Bytes& p) {
  // The old checksum must be cleared first, or it would count in the new sum.
  p[56] = p[57] = 0;
  const std::size_t upper = p.size() - 40;
  const std::uint32_t pseudo = sum16(&p[8], 32) + static_cast<std::uint32_t>(upper) + 6;
  const auto checksum = static_cast<std::uint16_t>(~foldSum(sum16(&p[40], upper, pseudo)));
  p[56] = static_cast<std::uint8_t>(checksum >> 8);
  p[57] = static_cast<std::uint8_t>(checksum);
}

TEST(TcpRun, EndsWhereASegmentCannotJoin) {
  const std::vector<Bytes> segments = split(tcpSegment(6000, kACK, 1000), 1000);  // 6 x 1000
  struct Case {
    const char* what;
    std::size_t at;  // the segment changed
    std::function<void(Bytes&)> change;
    std::size_t run;
  };
  // Apart from the bad checksums, each change leaves a valid checksum, so the change itself ends
  // the run. A segment that cannot join ends the run before it, so `run` equals `at`. The first
  // always counts, even with a bad checksum. The shortened segment 2 still joins, but nothing may
  // follow it: 3.
  const Case cases[] = {
      {"another port", 3, [](Bytes& p) { p[41] ^= 1, fixChecksum(p); }, 3},
      {"another address", 2, [](Bytes& p) { p[39] ^= 1, fixChecksum(p); }, 2},
      {"a gap in the sequence", 4, [](Bytes& p) { p[47] ^= 1, fixChecksum(p); }, 4},
      {"a bad checksum", 1, [](Bytes& p) { p[57] ^= 1; }, 1},
      {"a bad first checksum", 0, [](Bytes& p) { p[57] ^= 1; }, 1},
      {"a SYN", 2, [](Bytes& p) { p[53] |= 0x02, fixChecksum(p); }, 2},
      {"a push on the first", 0, [](Bytes& p) { p[53] |= kPSH, fixChecksum(p); }, 1},
      {"another window", 5, [](Bytes& p) { p[54] ^= 1, fixChecksum(p); }, 5},
      {"a shorter middle segment ends the run after it", 2,
       [](Bytes& p) { p.pop_back(), --p[5], fixChecksum(p); }, 3},
      {"an IPv6 length that does not match", 3, [](Bytes& p) { --p[5], fixChecksum(p); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> changed = segments;
    c.change(changed[c.at]);
    EXPECT_EQ(tcpRun(spans(changed)), c.run);
  }
  // At most 65535 bytes of IPv6 payload: 32 of header and 65 segments of 1000 bytes.
  EXPECT_EQ(tcpRun(spans(split(tcpSegment(66000, kACK, 5), 1000))), 65u);
  EXPECT_EQ(tcpRun({}), 0u);
  const Bytes pureAck = tcpSegment(0, kACK, 1);
  // Without payload there is nothing to join, so even two equal ACKs stay apart.
  EXPECT_EQ(tcpRun(spans({pureAck, pureAck})), 1u);
}

TEST(CompleteChecksum, FinishesWhatTheHostLeftPartial) {
  // As the host leaves it: the pseudo-header's sum, not complemented, in the checksum field.
  for (std::size_t length : {8u, 9u, 100u, 1401u}) {
    // 8 is a UDP header without payload; 9 and 1401 end in an odd byte that must be padded in the
    // sum.
    Bytes udp = ipv6(17, length);
    for (std::size_t i = 8; i < length; ++i) udp[40 + i] = static_cast<std::uint8_t>(i * 7);
    udp[44] = static_cast<std::uint8_t>(length >> 8);
    udp[45] = static_cast<std::uint8_t>(length);
    std::uint32_t pseudo = sum16(&udp[8], 32) + static_cast<std::uint32_t>(length) + 17;
    const std::uint16_t partial = foldSum(pseudo);
    udp[46] = static_cast<std::uint8_t>(partial >> 8);
    udp[47] = static_cast<std::uint8_t>(partial);
    ASSERT_TRUE(
        completeChecksum(udp, header{.flags = kNeedsChecksum, .csumStart = 40, .csumOffset = 6}));
    EXPECT_TRUE(transportChecksumValid(udp, 17)) << length;
    // Zero in this field would mean that no checksum was computed, which UDP over IPv6 does not
    // normally allow.
    EXPECT_FALSE(udp[46] == 0 && udp[47] == 0);
  }
  Bytes small(50);
  // The two-byte field must end within the packet: 40 + 9 + 2 is 51, one past the end, while 40 +
  // 8 + 2 below is exactly 50.
  EXPECT_FALSE(completeChecksum(small, header{.csumStart = 40, .csumOffset = 9}));
  EXPECT_FALSE(completeChecksum(small, header{.csumStart = 51, .csumOffset = 0}));
  EXPECT_TRUE(completeChecksum(small, header{.csumStart = 40, .csumOffset = 8}));
}

TEST(VnetHeader, DecodesTheDevicesFieldsAndEncodesAPlainOne) {
  std::uint8_t bytes[kHeaderSize];
  const std::uint16_t words[] = {74, 1348, 40, 16};
  bytes[0] = kNeedsChecksum;
  bytes[1] = kGsoTCPv6;
  // The words are copied in the machine's own byte order, so decode has to read them that way,
  // unlike the big-endian packet fields.
  std::memcpy(bytes + 2, words, sizeof words);
  const header h = decode(std::span<const std::uint8_t, kHeaderSize>(bytes));
  EXPECT_EQ(fields(h), fields({kNeedsChecksum, kGsoTCPv6, 74, 1348, 40, 16}));
  encodePlain(std::span<std::uint8_t, kHeaderSize>(bytes));
  // Unsigned bytes added up in an int give zero only when each of them is zero.
  EXPECT_EQ(std::accumulate(bytes, bytes + kHeaderSize, 0), 0);
}

}  // namespace
}  // namespace ostrelld::tun::offload
