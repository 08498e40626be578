// The routing layer's wire encoding: unsigned LEB128 integers, paths of ports, frames and the
// message type codes. Decoders consume a span from the front and never read past its end.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "corbel/types/byte_pool.hpp"
#include "corbel/types/error.hpp"
#include "corbel/types/fatal.hpp"

namespace corbel::network {

using types::Bytes;

// The byte after a frame's length.
enum class wirePacketType : std::uint8_t {
  typeDummy = 0,
  typeKeepAlive = 1,
  typeSigReq = 2,
  typeSigRes = 3,
  typeAnnounce = 4,
  typeBloom = 5,
  typePathLookup = 6,
  typePathNotify = 7,
  typePathBroken = 8,
  typeTraffic = 9,
};
// Codes at or above this are undefined.
inline constexpr std::uint8_t kWireTypeCount = 10;

// A node's number for one of its neighbours; 0 is never a port, which lets it end a path.
using peerPort = std::uint64_t;
// Tree coordinates: ports from the root down.
using Path = std::vector<peerPort>;

inline constexpr std::size_t kWireMaxUintSize = 10;
// Paths are decoded through a fixed scratch area of this many ports before touching the target.
inline constexpr std::size_t kWirePathScratch = 128;

// --- unsigned variable-length integers -----------------------------------------------------------

constexpr std::size_t wireSizeUint(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes v at the front of dst and returns the bytes written; dst must hold wireSizeUint(v).
std::size_t wirePutUint(std::span<std::uint8_t> dst, std::uint64_t v);
void wireAppendUint(Bytes& out, std::uint64_t v);
// Reads one integer from the front of buf and advances it; on failure neither v nor buf changes.
// Over-long forms are accepted; a tenth byte above 1 overflows 64 bits and fails.
bool wireChopUint(std::uint64_t& v, std::span<const std::uint8_t>& buf);

// Decodes an integer one byte at a time, for a length read byte by byte from a stream.
class wireUintReader {
 public:
  enum class step { more, done, overflow };

  // After done or overflow, reset before the next integer.
  step feed(std::uint8_t b) {
    if (count_ >= kWireMaxUintSize || (count_ == kWireMaxUintSize - 1 && b > 1)) {
      return step::overflow;
    }
    value_ |= static_cast<std::uint64_t>(b & 0x7f) << (7 * count_);
    ++count_;
    return (b & 0x80) ? step::more : step::done;
  }
  std::uint64_t value() const { return value_; }
  void reset() { *this = wireUintReader(); }

 private:
  std::uint64_t value_ = 0;
  std::size_t count_ = 0;
};

// --- fixed-size fields ---------------------------------------------------------------------------

// Copies dst.size() bytes from the front of buf and advances it; false (nothing changed) if short.
bool wireChopSlice(std::span<std::uint8_t> dst, std::span<const std::uint8_t>& buf);

inline void wireAppendSlice(Bytes& out, std::span<const std::uint8_t> bytes) {
  types::append_bytes(out, bytes);
}

// --- paths ---------------------------------------------------------------------------------------

std::size_t wireSizePath(std::span<const peerPort> path);
void wireAppendPath(Bytes& out, std::span<const peerPort> path);
// Appends the ports decoded from the front of data to path and returns the bytes consumed,
// terminator included; -1 on failure, with path as it was.
std::ptrdiff_t wireDecodePath(Path& path, std::span<const std::uint8_t> data);
// wireDecodePath from the front of buf, then advances it; on failure neither path nor buf changes.
bool wireChopPath(Path& path, std::span<const std::uint8_t>& buf);

// --- messages and frames -------------------------------------------------------------------------

// A message body: size() is exactly what encode() appends.
template <typename M>
concept wireEncodeable = requires(const M& m, Bytes& out) {
  { m.size() } -> std::convertible_to<std::size_t>;
  m.encode(out);
};

// A length that disagrees with what was written is a programming fault.
inline void wireCheckAppended(const Bytes& out, std::size_t start, std::size_t expected) {
  if (out.size() - start != expected) types::fatal();
}

namespace detail {
template <wireEncodeable M>
void wireEncodeSized(Bytes& out, wirePacketType type, const M& msg, std::size_t size) {
  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(type));
  msg.encode(out);
  wireCheckAppended(out, start, size + 1);
}
}  // namespace detail

// Appends the type byte and the body.
template <wireEncodeable M>
void wireEncode(Bytes& out, wirePacketType type, const M& msg) {
  detail::wireEncodeSized(out, type, msg, msg.size());
}

// The frame length L of a message: the type byte plus its body.
template <wireEncodeable M>
std::uint64_t wireFrameLength(const M& msg) {
  return static_cast<std::uint64_t>(msg.size()) + 1;
}

// Appends a whole frame: L, the type byte, the body.
template <wireEncodeable M>
void wireAppendFrame(Bytes& out, wirePacketType type, const M& msg) {
  const std::size_t size = msg.size();
  out.reserve(out.size() + kWireMaxUintSize + 1 + size);
  wireAppendUint(out, static_cast<std::uint64_t>(size) + 1);
  detail::wireEncodeSized(out, type, msg, size);
}

// A record that decodes from the front of a buffer.
template <typename M>
concept wireChoppable = std::default_initializable<M> &&
    requires(M& m, std::span<const std::uint8_t>& b) {
  { m.chop(b) } -> std::same_as<bool>;
};

// A whole body: the record, then nothing. msg changes only on success; failure is ErrDecode.
template <wireChoppable M>
types::Status wireDecode(M& msg, std::span<const std::uint8_t> data) {
  M tmp;
  if (!tmp.chop(data) || !data.empty()) return types::Error::ErrDecode;
  msg = std::move(tmp);
  return types::Status::success();
}

// The bytes of a frame after its length, split into type and body.
struct wireFrame {
  wirePacketType type;
  std::span<const std::uint8_t> body;
};

// Classifies a received frame (the L bytes after its length): ErrEmptyMessage without a type
// byte, ErrUnrecognizedMessage for an undefined type.
types::Result<wireFrame> wireSplitFrame(std::span<const std::uint8_t> frame);

// A received length above the link's maximum message size is ErrOversizedMessage.
types::Status wireCheckFrameLength(std::uint64_t length, std::uint64_t maxMessageSize);

}  // namespace corbel::network
