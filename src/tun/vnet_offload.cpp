#include "src/tun/vnet_offload.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ostrelld::tun::offload {
namespace {

constexpr std::size_t kIPv6Header = 40;
constexpr std::size_t kPayloadLengthOffset = 4;
constexpr std::size_t kNextHeaderOffset = 6;
constexpr std::size_t kSourceOffset = 8;
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr std::size_t kTCPMinHeader = 20;
// The offsets from here on count from the start of the transport header, so code holding a whole
// packet adds kIPv6Header first.
constexpr std::size_t kSeqOffset = 4;
constexpr std::size_t kDataOffsetOffset = 12;
constexpr std::size_t kFlagsOffset = 13;
constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::size_t kUDPChecksumOffset = 6;
constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::uint8_t kACK = 0x10;
constexpr std::uint8_t kCWR = 0x80;

// Copied rather than read through a cast pointer, since a field in a packet buffer may be
// unaligned.
std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The one's-complement sum of `bytes` as 16-bit words in memory order, added to `sum` unfolded.
// Summing in the host's order and storing the result the same way gives the network-order result.
std::uint64_t addWords(std::uint64_t sum, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Adding 32-bit words gives the same folded result as 16-bit ones, because 2^16 leaves remainder
  // 1 when divided by 0xffff. The carries gather in the upper half of the 64-bit sum.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    sum += a;
    sum += b;
  }
  for (; n >= 2; p += 2, n -= 2) sum += load16(p);
  if (n == 1) {
    // An odd last byte is padded with a zero after it in memory, which is right in either byte
    // order.
    const std::array<std::uint8_t, 2> last{*p, 0};
    sum += load16(last.data());
  }
  return sum;
}

// One pass can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1. A sum that is not
// zero never folds to zero.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Bits above the low 16 are dropped silently, so a length must be at most 65535 to be stored
// whole.
void storeBigEndian16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

std::uint32_t load32BigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// The pseudo-header's sum for a TCP segment of `tcpLength` bytes in `packet`, unfolded.
std::uint64_t pseudoHeaderSum(std::span<const std::uint8_t> packet, std::size_t tcpLength) {
  // The length and next-header words of the pseudo-header: a tcpLength of 1460 gives 00 00 05 b4
  // 00 00 00 06.
  std::array<std::uint8_t, 8> lengths{};
  storeBigEndian16(&lengths[2], tcpLength);
  lengths[7] = kTCP;
  return addWords(addWords(0, packet.subspan(kSourceOffset, 32)), lengths);
}

// The length of a TCP header that starts at `at` and fits in the packet, or 0.
std::size_t tcpHeaderLengthAt(std::span<const std::uint8_t> packet, std::size_t at) {
  if (at + kTCPMinHeader > packet.size()) return 0;
  const std::size_t length = static_cast<std::size_t>(packet[at + kDataOffsetOffset] >> 4) * 4;
  if (length < kTCPMinHeader || at + length > packet.size()) return 0;
  return length;
}

// Where the TCP header of a segment over IPv6 starts, past hop-by-hop and destination options
// headers, or 0. A routing header would change the destination that the checksum covers: a
// segment behind one is not taken.
std::size_t tcpStart(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIPv6Header || (packet[0] >> 4) != 6) return 0;
  std::uint8_t next = packet[kNextHeaderOffset];
  std::size_t at = kIPv6Header;
  while (next == kHopByHop || next == kDestinationOptions) {
    if (at + 2 > packet.size()) return 0;
    next = packet[at];
    at += (std::size_t{packet[at + 1]} + 1) * 8;
  }
  return next == kTCP ? at : 0;
}

// The length of the TCP header of a segment over IPv6 without extension headers, or 0.
std::size_t tcpHeaderLength(std::span<const std::uint8_t> packet) {
  return tcpStart(packet) == kIPv6Header ? tcpHeaderLengthAt(packet, kIPv6Header) : 0;
}

// The same, for a segment whose IPv6 payload length is also right: one that may join a run.
std::size_t runnableHeaderLength(std::span<const std::uint8_t> packet) {
  // The size test comes first, since the subtraction would wrap for a packet shorter than the IPv6
  // header.
  if (packet.size() < kIPv6Header ||
      ((std::size_t{packet[kPayloadLengthOffset]} << 8) | packet[kPayloadLengthOffset + 1]) !=
          packet.size() - kIPv6Header) {
    return 0;
  }
  return tcpHeaderLength(packet);
}

void encode(const header& h, std::span<std::uint8_t, kHeaderSize> bytes) {
  const std::uint16_t fields[] = {h.hdrLen, h.gsoSize, h.csumStart, h.csumOffset};
  bytes[0] = h.flags;
  bytes[1] = h.gsoType;
  std::memcpy(&bytes[2], fields, sizeof fields);
}

// With the stored checksum included, a correct segment sums to all ones. The packet must hold at
// least the IPv6 header.
bool tcpChecksumValid(std::span<const std::uint8_t> packet) {
  const std::size_t tcpLength = packet.size() - kIPv6Header;
  return fold(addWords(pseudoHeaderSum(packet, tcpLength), packet.subspan(kIPv6Header))) == 0xffff;
}

// Every header byte but the payload length, sequence number, checksum and PSH is the same.
bool sameHeaders(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                 std::size_t headers) {
  // Compares the half-open range [from, to) of both packets; `b` must be at least `headers` long,
  // which tcpRun ensures by requiring equal header lengths first.
  const auto same = [&](std::size_t from, std::size_t to) {
    return std::equal(a.begin() + from, a.begin() + to, b.begin() + from);
  };
  constexpr std::size_t tcp = kIPv6Header;
  return same(0, kPayloadLengthOffset) && same(kNextHeaderOffset, tcp + kSeqOffset) &&
         same(tcp + kSeqOffset + 4, tcp + kFlagsOffset) &&
         (a[tcp + kFlagsOffset] & ~kPSH) == (b[tcp + kFlagsOffset] & ~kPSH) &&
         same(tcp + kFlagsOffset + 1, tcp + kTCPChecksumOffset) &&
         same(tcp + kTCPChecksumOffset + 2, headers);
}

}  // namespace

std::size_t tcpRun(std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return 0;
  const auto first = packets.front();
  const std::size_t tcpHeader = runnableHeaderLength(first);
  const std::size_t headers = kIPv6Header + tcpHeader;
  // Only plain data segments: a run starts with ACK alone, which the host's own segments carry.
  if (tcpHeader == 0 || first.size() == headers || first[kIPv6Header + kFlagsOffset] != kACK) {
    return 1;
  }
  const std::size_t mss = first.size() - headers;
  std::size_t payload = mss;
  std::size_t n = 1;
  // The packet that sets `ended` is still counted, as ++n runs before the test: payloads of 1400,
  // 1400, 600 and 1400 bytes give a run of 3.
  for (bool ended = false; n < packets.size() && !ended; ++n) {
    const auto next = packets[n];
    if (runnableHeaderLength(next) != tcpHeader || next.size() == headers ||
        !sameHeaders(first, next, headers)) {
      break;
    }
    const std::size_t length = next.size() - headers;
    // The expected sequence number is computed modulo 2^32, so a run may cross the wrap:
    // 0xffffff00 plus 1400 bytes is followed by 0x00000478.
    if (length > mss || tcpHeader + payload + length > 0xffff ||
        load32BigEndian(&next[kIPv6Header + kSeqOffset]) !=
            static_cast<std::uint32_t>(load32BigEndian(&first[kIPv6Header + kSeqOffset]) +
                                       payload)) {
      break;
    }
    payload += length;
    // A shorter segment or a push ends the run.
    ended = length < mss || (next[kIPv6Header + kFlagsOffset] & kPSH) != 0;
  }
  // Checksums last, and only of a run: the host checks a lone packet itself, and a run of large
  // packets is rare, so most bytes are summed once, by the host.
  if (n == 1) return 1;
  // A bad checksum cuts the run before its packet, since coalesce drops the old checksums and
  // would hide the damage. With the first one bad the answer is 1, so that packet goes on alone,
  // unchanged.
  for (std::size_t i = 0; i < n; ++i) {
    if (!tcpChecksumValid(packets[i])) return std::max<std::size_t>(i, 1);
  }
  return n;
}

std::size_t coalesce(std::span<const std::span<const std::uint8_t>> run,
                     std::span<std::uint8_t> out) {
  if (run.empty()) return 0;
  const auto first = run.front();
  // No check here: `run` must be what tcpRun accepted, with the same header length in every
  // packet.
  const std::size_t headers = kIPv6Header + tcpHeaderLength(first);
  std::size_t total = kHeaderSize + headers;
  for (const auto packet : run) total += packet.size() - headers;
  // Tested before anything is written, so a short `out` stays untouched. Two packets with 60
  // header and 1400 payload bytes each need 10 + 60 + 2800 = 2870.
  if (out.size() < total) return 0;

  header h;
  h.flags = kNeedsChecksum;
  h.gsoType = kGsoTCPv6;
  h.hdrLen = static_cast<std::uint16_t>(headers);
  h.gsoSize = static_cast<std::uint16_t>(first.size() - headers);
  // Counted from the start of the IPv6 packet, not of `out`; csumOffset in turn counts from
  // csumStart.
  h.csumStart = static_cast<std::uint16_t>(kIPv6Header);
  h.csumOffset = static_cast<std::uint16_t>(kTCPChecksumOffset);
  encode(h, out.first<kHeaderSize>());

  std::uint8_t* p = out.data() + kHeaderSize;
  // The first packet's headers serve for all, so its sequence number becomes that of the large
  // segment.
  std::memcpy(p, first.data(), headers);
  std::size_t at = headers;
  for (const auto packet : run) {
    std::memcpy(p + at, packet.data() + headers, packet.size() - headers);
    at += packet.size() - headers;
  }
  const std::size_t tcpLength = at - kIPv6Header;
  storeBigEndian16(p + kPayloadLengthOffset, tcpLength);
  // Only the last packet of a run can carry PSH, as a push ends the run; without this line it
  // would be lost.
  p[kIPv6Header + kFlagsOffset] |= run.back()[kIPv6Header + kFlagsOffset] & kPSH;
  // The host adds the segment's own sum to the pseudo-header's.
  const std::uint16_t partial =
      fold(pseudoHeaderSum(std::span<const std::uint8_t>(p, headers), tcpLength));
  // Stored without complementing, replacing the first packet's own checksum that came along with
  // the headers.
  std::memcpy(p + kIPv6Header + kTCPChecksumOffset, &partial, sizeof partial);
  return total;
}

header decode(std::span<const std::uint8_t, kHeaderSize> bytes) {
  header h;
  h.flags = bytes[0];
  h.gsoType = bytes[1];
  h.hdrLen = load16(&bytes[2]);
  h.gsoSize = load16(&bytes[4]);
  h.csumStart = load16(&bytes[6]);
  h.csumOffset = load16(&bytes[8]);
  return h;
}

void encodePlain(std::span<std::uint8_t, kHeaderSize> bytes) {
  encode(header{}, bytes);
}

bool completeChecksum(std::span<std::uint8_t> packet, const header& h) {
  const std::size_t start = h.csumStart;
  const std::size_t field = start + h.csumOffset;
  // Checked before subspan, which requires a start inside the packet. The sums of 16-bit fields
  // cannot overflow in size_t.
  if (start > packet.size() || field + 2 > packet.size()) return false;
  const std::uint16_t sum = fold(addWords(0, packet.subspan(start)));
  std::uint16_t complement = static_cast<std::uint16_t>(~sum);
  // UDP over IPv6 has no "no checksum": a computed zero is sent as all ones.
  if (complement == 0 && h.csumOffset == kUDPChecksumOffset) complement = 0xffff;
  std::memcpy(&packet[field], &complement, sizeof complement);
  return true;
}

tcpSegments::tcpSegments(std::span<const std::uint8_t> packet, std::uint16_t gsoSize)
    : packet_(packet), tcp_(tcpStart(packet)), mss_(gsoSize) {
  const std::size_t tcpHeader = tcp_ == 0 ? 0 : tcpHeaderLengthAt(packet, tcp_);
  if (tcpHeader == 0 || mss_ == 0) return;
  headers_ = tcp_ + tcpHeader;
  const std::size_t payload = packet.size() - headers_;
  count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
}

std::size_t tcpSegments::write(std::size_t i, std::span<std::uint8_t> out) const {
  const std::size_t from = headers_ + i * mss_;
  const std::size_t length = std::min(mss_, packet_.size() - std::min(from, packet_.size()));
  const std::size_t total = headers_ + length;
  if (i >= count_ || out.size() < total) return 0;
  std::uint8_t* p = out.data();
  std::memcpy(p, packet_.data(), headers_);
  std::memcpy(p + headers_, packet_.data() + from, length);

  storeBigEndian16(p + kPayloadLengthOffset, total - kIPv6Header);
  const std::size_t tcpLength = total - tcp_;
  std::uint8_t* tcp = p + tcp_;
  const std::uint32_t seq =
      load32BigEndian(tcp + kSeqOffset) + static_cast<std::uint32_t>(i * mss_);
  for (int b = 0; b < 4; ++b) tcp[kSeqOffset + b] = static_cast<std::uint8_t>(seq >> (24 - 8 * b));
  if (i + 1 < count_) tcp[kFlagsOffset] &= static_cast<std::uint8_t>(~(kFIN | kPSH));
  if (i > 0) tcp[kFlagsOffset] &= static_cast<std::uint8_t>(~kCWR);

  tcp[kTCPChecksumOffset] = 0;
  tcp[kTCPChecksumOffset + 1] = 0;
  const std::uint64_t sum =
      addWords(pseudoHeaderSum(std::span<const std::uint8_t>(p, total), tcpLength),
               std::span<const std::uint8_t>(tcp, tcpLength));
  const std::uint16_t complement = static_cast<std::uint16_t>(~fold(sum));
  std::memcpy(&tcp[kTCPChecksumOffset], &complement, sizeof complement);
  return total;
}

}  // namespace ostrelld::tun::offload
