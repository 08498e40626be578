/*
 * Checks the filter's codec on arbitrary bytes, then that a key added to a decoded filter is
 * found.
 */
#include "body_fuzz.hpp"
#include "corbel/network/bloom.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corbel::network;
  bloom sentinel;
  sentinel.addKey(corbel::types::PublicKey{});
  fuzz::checkDecode(std::span(data, size), sentinel,
                    [](const bloom& a, const bloom& b) { return a == b; });

  // A decoded filter holds every key that was added to it.
  bloom filter;
  if (filter.decode(std::span(data, size)).ok()) {
    corbel::types::PublicKey key{};
    // The key reuses the input's first bytes; a shorter input leaves its tail zero.
    std::copy_n(data, std::min<std::size_t>(size, key.size()), key.begin());
    filter.addKey(key);
    FUZZ_CHECK(filter.test(key));
  }
  return 0;
}
