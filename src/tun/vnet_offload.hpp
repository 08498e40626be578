// The offloads a TUN device with virtio-net headers hands to us: the host's TCP stack gives the
// device one large segment (up to 64 KiB) and leaves splitting it at the MSS to the reader, and
// transport checksums may be left for the reader to finish. Every packet read or written carries a
// 10-byte header in front that says which of the two applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrelld::tun::offload {

inline constexpr std::size_t kHeaderSize = 10;

inline constexpr std::uint8_t kNeedsChecksum = 1;  // flags
inline constexpr std::uint8_t kGsoNone = 0;        // gsoType
inline constexpr std::uint8_t kGsoTCPv6 = 4;

// In the host's byte order, as the device writes it.
struct header {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
};

header decode(std::span<const std::uint8_t, kHeaderSize> bytes);
// The header of a packet that needs nothing done.
void encodePlain(std::span<std::uint8_t, kHeaderSize> bytes);

// Finishes a checksum the host left partial: the sum of the bytes from csumStart to the end, the
// partial sum the host put in the field included, goes complemented into csumStart + csumOffset.
// False when the offsets lie outside the packet.
bool completeChecksum(std::span<std::uint8_t> packet, const header& h);

// A TCP segment over IPv6 (behind hop-by-hop and destination options headers, if any) to be sent
// as segments of at most gsoSize payload bytes: each gets the headers with its own payload length,
// sequence number, flags (FIN and PSH only on the last, CWR only on the first) and a full checksum.
class tcpSegments {
 public:
  // Empty (count() == 0) when `packet` is not such a segment or gsoSize is 0.
  tcpSegments(std::span<const std::uint8_t> packet, std::uint16_t gsoSize);

  std::size_t count() const { return count_; }
  // Writes segment i (the headers and at most gsoSize payload bytes) to `out`; its length, or 0
  // when `out` is too short or there is no segment i.
  std::size_t write(std::size_t i, std::span<std::uint8_t> out) const;

 private:
  std::span<const std::uint8_t> packet_;
  std::size_t tcp_ = 0;      // where the TCP header starts
  std::size_t headers_ = 0;  // IPv6, extension headers and TCP
  std::size_t mss_ = 0;
  std::size_t count_ = 0;
};

// How many packets from the front of `packets` the host can take as one large TCP segment: segments
// of one flow over IPv6 (no extension headers) with valid checksums, every header field alike but
// the sequence number (contiguous) and PSH (only on the last), ACK as the other flag, the same
// payload size but for a shorter last one, at most 65535 bytes of IPv6 payload in all. 1 when the
// first packet starts no such run; 0 when there is none.
std::size_t tcpRun(std::span<const std::span<const std::uint8_t>> packets);
// Writes a run to `out` as one large segment, virtio-net header first, with a checksum for the host
// to finish; the length written, or 0 when `out` is too short.
std::size_t coalesce(std::span<const std::span<const std::uint8_t>> run,
                     std::span<std::uint8_t> out);

}  // namespace ostrelld::tun::offload
