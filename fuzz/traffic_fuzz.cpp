#include "body_fuzz.hpp"
#include "corbel/network/pool.hpp"
#include "corbel/network/traffic.hpp"

namespace {

bool sameTraffic(const corbel::network::traffic& a, const corbel::network::traffic& b) {
  return a.path == b.path && a.from == b.from && a.source == b.source && a.dest == b.dest &&
         a.watermark == b.watermark && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  // Decoding reuses the record's buffers: start from one that holds something in each.
  traffic sentinel;
  sentinel.path = {7, 7, 7};
  sentinel.from = {8};
  sentinel.source.fill(7);
  sentinel.dest.fill(8);
  sentinel.watermark = 7;
  sentinel.payload = corbel::types::PacketBuffer(corbel::types::Bytes{1, 2, 3}, 0);
  fuzz::checkDecode(std::span(data, size), sentinel, sameTraffic);

  // A pooled record decodes the same, and a copy of it is independent of it.
  trafficHandle pooled = allocTraffic();
  traffic plain;
  const bool ok = pooled->decode(std::span(data, size)).ok();
  FUZZ_CHECK(ok == plain.decode(std::span(data, size)).ok());
  if (ok) {
    FUZZ_CHECK(sameTraffic(*pooled, plain));
    traffic copy = sentinel;
    copy.copyFrom(*pooled);
    FUZZ_CHECK(sameTraffic(copy, plain));
    pooled->path.push_back(1);
    const std::uint8_t one = 1;
    pooled->payload.append(std::span(&one, 1));
    FUZZ_CHECK(sameTraffic(copy, plain));
  }
  // Pooled memory goes back to the heap, so that the fuzzer's leak check finds every input
  // balanced and does not scan the heap after each one.
  pooled.reset();
  trimPools();
  return 0;
}
