// The FEC decoder of KCP links on any sequence of packets: the input is cut into packets at
// one-byte lengths (times 6), each decoded in turn one millisecond after the last. Every KCP byte
// range it yields must lie inside the packet or inside one of the decoder's shards.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "message_fuzz.hpp"
#include "src/core/kcp/fec.hpp"

using namespace ostrelld::core::kcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const reedSolomon code;
  fecDecoder decoder(code, std::chrono::milliseconds(20));
  auto now = fecClock::time_point{};
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at++] * 6, size - at);
    std::vector<std::uint8_t> packet(data + at, data + at + length);
    at += length;
    const auto out = decoder.decode(packet, now += std::chrono::milliseconds(1));
    FUZZ_CHECK(out.count <= out.kcp.size());
    for (std::size_t i = 0; i < out.count; ++i) {
      // Reading each byte lets AddressSanitizer check the range.
      volatile std::uint8_t sink = 0;
      for (std::uint8_t b : out.kcp[i]) sink = sink ^ b;
      (void)sink;
      FUZZ_CHECK(out.kcp[i].size() <= std::max(packet.size(), kFecMaxPacket));
    }
  }
  return 0;
}
