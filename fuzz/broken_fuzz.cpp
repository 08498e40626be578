/*
 * Runs pathBroken through the shared decode and re-encode checks, comparing records field by
 * field.
 */
#include "body_fuzz.hpp"
#include "corbel/network/path_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  pathBroken sentinel;
  // Nonzero fields expose a failed decode that clears or partly overwrites its target.
  sentinel.path = {7, 7, 7};
  sentinel.watermark = 7;
  sentinel.source.fill(7);
  sentinel.dest.fill(8);
  fuzz::checkDecode(std::span(data, size), sentinel, [](const pathBroken& a, const pathBroken& b) {
    return a.path == b.path && a.watermark == b.watermark && a.source == b.source &&
           a.dest == b.dest;
  });
  return 0;
}
