/*
 * Feeds the input to the pathLookup decode check, with a sentinel whose source and dest differ so
 * that swapped or skipped fields compare unequal.
 */
#include "body_fuzz.hpp"
#include "corbel/network/path_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  pathLookup sentinel;
  sentinel.source.fill(7);
  sentinel.dest.fill(8);
  sentinel.from = {7, 7};
  fuzz::checkDecode(std::span(data, size), sentinel, [](const pathLookup& a, const pathLookup& b) {
    return a.source == b.source && a.dest == b.dest && a.from == b.from;
  });
  return 0;
}
