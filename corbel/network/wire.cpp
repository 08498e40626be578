/*
 * Encodes and decodes the routing layer's integers and port paths, and checks received frames by
 * length and type. The chop functions take a span by reference and move it past what they read
 * only on success, so a caller can chain them and stop at the first false. Paths are built on the
 * integer functions, with a zero integer as terminator.
 */
#include "corbel/network/wire.hpp"

#include <algorithm>
#include <array>

namespace corbel::network {

std::size_t wirePutUint(std::span<std::uint8_t> dst, std::uint64_t v) {
  if (dst.size() < wireSizeUint(v)) types::fatal();
  std::size_t n = 0;
  while (v >= 0x80) {
    // The cast keeps the low eight bits, the top one forced on to say more follows: 300 becomes
    // 0xAC, then 0x02.
    dst[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  dst[n++] = static_cast<std::uint8_t>(v);
  return n;
}

void wireAppendUint(Bytes& out, std::uint64_t v) {
  std::array<std::uint8_t, kWireMaxUintSize> tmp;
  const std::size_t n = wirePutUint(tmp, v);
  types::append_bytes(out, std::span(tmp).first(n));
}

bool wireChopUint(std::uint64_t& v, std::span<const std::uint8_t>& buf) {
  std::uint64_t value = 0;
  const std::size_t limit = buf.size() < kWireMaxUintSize ? buf.size() : kWireMaxUintSize;
  for (std::size_t i = 0; i < limit; ++i) {
    const std::uint8_t b = buf[i];
    // The tenth byte carries only bit 63; anything more cannot fit, and it may not continue.
    if (i == kWireMaxUintSize - 1 && b > 1) return false;
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // Outputs are assigned only once a final byte is found, which keeps both intact on failure.
      v = value;
      buf = buf.subspan(i + 1);
      return true;
    }
  }
  // Reached only when the input ends, in under ten bytes, before a byte with a clear top bit.
  return false;
}

bool wireChopSlice(std::span<std::uint8_t> dst, std::span<const std::uint8_t>& buf) {
  if (buf.size() < dst.size()) return false;
  std::copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(dst.size()), dst.begin());
  buf = buf.subspan(dst.size());
  return true;
}

std::size_t wireSizePath(std::span<const peerPort> path) {
  // Starts at 1 for the terminator: ports 1 and 300 need 1 + 1 + 2 = 4 bytes.
  std::size_t n = 1;
  for (peerPort p : path) n += wireSizeUint(p);
  return n;
}

void wireAppendPath(Bytes& out, std::span<const peerPort> path) {
  // A zero among the ports would be read back as the end of the path.
  for (peerPort p : path) wireAppendUint(out, p);
  out.push_back(0);
}

std::ptrdiff_t wireDecodePath(Path& path, std::span<const std::uint8_t> data) {
  const std::size_t original = path.size();
  std::array<peerPort, kWirePathScratch> scratch;
  std::size_t n = 0;
  std::span<const std::uint8_t> rest = data;
  for (;;) {
    std::uint64_t port = 0;
    if (!wireChopUint(port, rest)) {
      // Drops full scratch blocks already inserted, which happens when input fails after more than
      // 128 ports.
      path.resize(original);
      return -1;
    }
    if (port == 0) break;
    // Flushes only when a further port arrives, so a path of exactly 128 ports is inserted once,
    // after the loop.
    if (n == scratch.size()) {
      path.insert(path.end(), scratch.begin(), scratch.end());
      n = 0;
    }
    scratch[n++] = port;
  }
  path.insert(path.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<std::ptrdiff_t>(data.size() - rest.size());
}

bool wireChopPath(Path& path, std::span<const std::uint8_t>& buf) {
  const std::ptrdiff_t used = wireDecodePath(path, buf);
  if (used < 0) return false;
  buf = buf.subspan(static_cast<std::size_t>(used));
  return true;
}

types::Result<wireFrame> wireSplitFrame(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return types::Error::ErrEmptyMessage;
  // Must precede the cast, so that a wirePacketType built here is a defined enumerator.
  if (frame[0] >= kWireTypeCount) return types::Error::ErrUnrecognizedMessage;
  return wireFrame{static_cast<wirePacketType>(frame[0]), frame.subspan(1)};
}

types::Status wireCheckFrameLength(std::uint64_t length, std::uint64_t maxMessageSize) {
  if (length > maxMessageSize) return types::Error::ErrOversizedMessage;
  return types::Status::success();
}

}  // namespace corbel::network
