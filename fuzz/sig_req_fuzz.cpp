/*
 * Hands each input to the shared body check, with a request preset to sevens.
 */
#include "corbel/network/router_messages.hpp"
#include "message_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  fuzz::checkBody(std::span(data, size), routerSigReq{7, 7});
  return 0;
}
