/*
 * Decodes arbitrary bytes as an announce twice: once for the codec guarantees, once to run its
 * check on whatever decoded.
 */
#include "corbel/network/router_messages.hpp"
#include "message_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  routerAnnounce sentinel{{{7, 7}, 7, {}}, {}, {}, {}};
  sentinel.psig.fill(7);
  sentinel.key.fill(7);
  sentinel.parent.fill(7);
  sentinel.sig.fill(7);
  fuzz::checkBody(std::span(data, size), sentinel);

  // Hostile keys and signatures go to the verifier as they arrive.
  routerAnnounce ann;
  if (ann.decode(std::span(data, size)).ok()) {
    const bool valid = ann.check();
    // With port 0, key and parent must be equal; otherwise check has to refuse.
    if (ann.port == 0 && ann.key != ann.parent) FUZZ_CHECK(!valid);
  }
  return 0;
}
