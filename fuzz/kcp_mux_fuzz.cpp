// The stream multiplexer of KCP links on a hostile byte stream, interleaved with what the
// application does (open, read, write, close, keep-alive) as a program the input spells out. Two
// multiplexers run the same program, one fed each piece of the stream whole and the other in small
// pieces: a frame cut anywhere must parse the same, so both refuse the same frame, accept the same
// streams, hold the same bytes and emit the same frames. Every emitted frame is well-formed, what
// is held adds up over the streams, and no stream sends beyond the window its peer gave.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "input_reader.hpp"
#include "message_fuzz.hpp"
#include "src/core/kcp/little_endian.hpp"
#include "src/core/kcp/mux.hpp"

using namespace ostrelld::core::kcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

const auto kStart = mux::clock::time_point{} + std::chrono::hours(1);

// What a multiplexer emitted, checked frame by frame.
struct emitted {
  Bytes bytes;
  void add(std::span<const std::uint8_t> frame) {
    FUZZ_CHECK(frame.size() >= kFrameHeader);
    FUZZ_CHECK(frame[0] == 2 && frame[1] <= 4);
    const std::size_t length = readU16(frame.data() + 2);
    FUZZ_CHECK(length == frame.size() - kFrameHeader);
    FUZZ_CHECK(frame[1] == 2 || frame[1] == 4 || length == 0);
    FUZZ_CHECK(frame[1] != 4 || length == 8);
    FUZZ_CHECK(frame[1] != 3 || readU32(frame.data() + 4) == 0);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const muxSettings settings;
  emitted outWhole, outPieces;
  mux whole(
      settings, [&](auto frame) { outWhole.add(frame); }, kStart);
  mux pieces(
      settings, [&](auto frame) { outPieces.add(frame); }, kStart);
  std::set<std::uint32_t> sids;
  ostrelld::fuzz::inputReader in(data, size);
  // A stream the program names: one it knows, or any id at all.
  const auto pickSid = [&]() -> std::uint32_t {
    const std::uint8_t b = in.u8();
    if (sids.empty() || b == 0xFF) return b;
    auto it = sids.begin();
    std::advance(it, b % sids.size());
    return *it;
  };
  auto now = kStart;
  Bytes buffer, other;

  while (!in.done()) {
    const std::uint8_t op = in.u8();
    switch (op % 6) {
      case 0: {  // stream bytes from the peer
        const auto chunk = in.bytes(in.u8() * 8 + 1);
        const std::size_t n = chunk.size();
        const bool okWhole = whole.input(chunk, now);
        bool okPieces = true;
        const std::size_t piece = 1 + (op >> 3);
        for (std::size_t at = 0; at < n && okPieces; at += piece) {
          okPieces = pieces.input(chunk.subspan(at, std::min(piece, n - at)), now);
        }
        FUZZ_CHECK(okWhole == okPieces);
        if (!okWhole) return 0;  // the session ends here
        while (const auto sid = whole.accept()) {
          FUZZ_CHECK(pieces.accept() == sid);
          sids.insert(*sid);
        }
        FUZZ_CHECK(!pieces.accept());
        break;
      }
      case 1: {
        const std::uint32_t sid = whole.open();
        FUZZ_CHECK(pieces.open() == sid && sid % 2 == 1);
        sids.insert(sid);
        break;
      }
      case 2: {  // the application reads
        const std::uint32_t sid = pickSid();
        buffer.resize(in.u8() * 64);
        other.resize(buffer.size());
        const std::size_t n = whole.read(sid, buffer);
        FUZZ_CHECK(pieces.read(sid, other) == n);
        FUZZ_CHECK(
            std::equal(buffer.begin(), buffer.begin() + static_cast<long>(n), other.begin()));
        break;
      }
      case 3: {  // and writes, within the window
        const std::uint32_t sid = pickSid();
        const std::size_t window = whole.writable(sid);
        buffer.assign(static_cast<std::size_t>(in.u8()) * 1024, op);
        const std::size_t n = whole.write(sid, buffer);
        FUZZ_CHECK(n <= window && n == std::min(window, buffer.size()));
        FUZZ_CHECK(pieces.write(sid, buffer) == n);
        FUZZ_CHECK(n == 0 || !whole.peerClosed(sid));
        break;
      }
      case 4: {
        const std::uint32_t sid = pickSid();
        whole.close(sid);
        pieces.close(sid);
        sids.erase(sid);
        FUZZ_CHECK(whole.finished(sid) && whole.writable(sid) == 0);
        break;
      }
      default:
        now += std::chrono::seconds(op >> 3);
        FUZZ_CHECK(whole.keepAlive(now) == pieces.keepAlive(now));
        break;
    }
    std::size_t held = 0;
    for (const std::uint32_t sid : sids) {
      FUZZ_CHECK(whole.readable(sid) == pieces.readable(sid));
      FUZZ_CHECK(whole.finished(sid) == pieces.finished(sid));
      held += whole.readable(sid);
    }
    FUZZ_CHECK(whole.buffered() == held && pieces.buffered() == held);
    FUZZ_CHECK(outWhole.bytes == outPieces.bytes);
    outWhole.bytes.clear();
    outPieces.bytes.clear();
  }
  return 0;
}
