/*
 * Cuts a read buffer into length-prefixed frames without copying: the spans point into buf and are
 * valid only as long as its bytes are.
 */
#include "corbel/network/frame_scanner.hpp"

#include "corbel/network/wire.hpp"

namespace corbel::network {

frameScan scanFrames(std::span<const std::uint8_t> buf, std::uint64_t maxMessageSize,
                     std::span<std::span<const std::uint8_t>> out) {
  frameScan scan;
  std::size_t pos = 0;
  while (scan.frames < out.size()) {
    wireUintReader length;
    wireUintReader::step step = wireUintReader::step::more;
    std::size_t header = 0;
    while (step == wireUintReader::step::more && pos + header < buf.size()) {
      step = length.feed(buf[pos + header]);
      ++header;
    }
    if (step == wireUintReader::step::more) break;  // the length itself is incomplete
    if (step == wireUintReader::step::overflow) {
      scan.error = types::Failure::text("frame length overflows a 64-bit integer");
      break;
    }
    if (auto st = wireCheckFrameLength(length.value(), maxMessageSize); !st) {
      scan.error = st;
      break;
    }
    const std::uint64_t size = length.value();
    // The subtraction cannot wrap, because pos + header never exceeds the buffer's size, whereas
    // adding a huge size to pos could.
    if (size > buf.size() - pos - header) {
      scan.nextLength = size;
      scan.nextHeader = header;
      break;
    }
    out[scan.frames++] = buf.subspan(pos + header, size);
    pos += header + size;
    // Moves past whole frames only: with one-byte prefixes, 03 a b c 05 d gives one frame,
    // consumed 4 and nextLength 5.
    scan.consumed = pos;
  }
  return scan;
}

}  // namespace corbel::network
