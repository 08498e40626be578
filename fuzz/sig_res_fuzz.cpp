/*
 * Hands each input to the shared body check with a preset response; its signature starts zeroed
 * and is filled with sevens separately.
 */
#include "corbel/network/router_messages.hpp"
#include "message_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  routerSigRes sentinel{{7, 7}, 7, {}};
  sentinel.psig.fill(7);
  fuzz::checkBody(std::span(data, size), sentinel);
  return 0;
}
