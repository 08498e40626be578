/*
 * Checks the pathNotify decoder on the input against a pre-filled sentinel, then decodes the input
 * afresh and passes a record that decodes on to signature checking.
 */
#include "body_fuzz.hpp"
#include "corbel/network/path_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  pathNotify sentinel;
  sentinel.path = {7};
  sentinel.watermark = 7;
  sentinel.source.fill(7);
  sentinel.dest.fill(8);
  sentinel.info.seq = 9;
  sentinel.info.path = {9, 9};
  sentinel.info.sig.fill(9);
  fuzz::checkDecode(std::span(data, size), sentinel, [](const pathNotify& a, const pathNotify& b) {
    return a.path == b.path && a.watermark == b.watermark && a.source == b.source &&
           a.dest == b.dest && a.info.seq == b.info.seq && a.info.path == b.info.path &&
           a.info.sig == b.info.sig;
  });

  // Hostile keys and signatures go to the verifier as they arrive.
  pathNotify notify;
  // The verdict is dropped because arbitrary input may fail verification; what matters is that the
  // call returns.
  if (notify.decode(std::span(data, size)).ok()) (void)notify.info.checkSig(notify.source);
  return 0;
}
