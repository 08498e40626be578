// Keys and overlay addresses: validity checks on any 32 bytes, the address of a key, the partial
// key of an address, and address text that reads back as the same address.
#include <arpa/inet.h>

#include <algorithm>

#include "corbel/types/addr.hpp"
#include "message_fuzz.hpp"
#include "src/address/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace address = ostrelld::address;
  const std::span<const std::uint8_t> input(data, size);
  (void)corbel::types::IsPublicKeyValid(input);

  const auto addr = address::AddrForKey(input);
  FUZZ_CHECK(addr.has_value() == (size == corbel::types::kPublicKeySize));
  if (addr) {
    FUZZ_CHECK(address::IsValid(*addr));
    FUZZ_CHECK((*addr)[0] == address::kPrefix);
  }

  address::Address raw{};
  std::copy_n(data, std::min(size, raw.size()), raw.begin());
  (void)address::GetKey(raw);
  const std::string text = address::to_string(raw);
  address::Address back{};
  FUZZ_CHECK(inet_pton(AF_INET6, text.c_str(), back.data()) == 1);
  FUZZ_CHECK(back == raw);
  return 0;
}
