/*
 * Decodes the input as a path twice, once appending to a non-empty path and once through
 * wireChopPath, and demands that both agree on success and on bytes consumed.
 */
#include <algorithm>

#include "message_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  const std::span<const std::uint8_t> in(data, size);

  // Decoding appends to what the path holds, and a failure leaves it as it was.
  const Path prefix = {3, 1, 4};
  Path path = prefix;
  const std::ptrdiff_t used = wireDecodePath(path, in);
  if (used < 0) {
    FUZZ_CHECK(used == -1);
    FUZZ_CHECK(path == prefix);
  } else {
    FUZZ_CHECK(used >= 1 && static_cast<std::size_t>(used) <= size);
    FUZZ_CHECK(std::equal(prefix.begin(), prefix.end(), path.begin()));
    const std::span<const peerPort> ports = std::span(path).subspan(prefix.size());
    FUZZ_CHECK(std::find(ports.begin(), ports.end(), peerPort{0}) == ports.end());

    Bytes again;
    wireAppendPath(again, ports);
    FUZZ_CHECK(again.size() == wireSizePath(ports));
    FUZZ_CHECK(again.size() <= static_cast<std::size_t>(used));
    // Over-long integers in the input shrink when encoded again, so identical bytes can be
    // demanded only when the lengths match.
    if (again.size() == static_cast<std::size_t>(used)) {
      FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin()));
    }
    Path back;
    FUZZ_CHECK(wireDecodePath(back, again) == static_cast<std::ptrdiff_t>(again.size()));
    FUZZ_CHECK(std::equal(back.begin(), back.end(), ports.begin(), ports.end()));
  }

  std::span<const std::uint8_t> buf = in;
  Path chopped;
  const bool ok = wireChopPath(chopped, buf);
  FUZZ_CHECK(ok == (used >= 0));
  // The span shrinks by exactly what was consumed: with size 10 and used 4, 6 bytes remain; on
  // failure all 10 do.
  FUZZ_CHECK(size - buf.size() == (ok ? static_cast<std::size_t>(used) : 0));
  return 0;
}
