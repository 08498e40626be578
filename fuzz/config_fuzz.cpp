// The configuration reader: any text either parses or fails with an error, and what parses reads
// back consistently; the boolean and path helpers keep their rules.
#include <string>
#include <string_view>

#include "cmd/ostrelld/config.hpp"
#include "message_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrelld::program::CleanPath;
  using ostrelld::program::Config;
  using ostrelld::program::ParseBool;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto config = Config::Parse(text)) {
    // Every key the node reads, whatever shape its value has.
    for (const char* key : {"privateKey", "pswd", "peers", "listeners", "disableTUN"}) {
      const std::string value = config->String(key);
      const auto items = config->Strings(key);
      const bool flag = config->Bool(key);
      (void)items;
      if (const auto parsed = ParseBool(value)) FUZZ_CHECK(flag == *parsed || value.empty());
    }
  } else {
    FUZZ_CHECK(!config.error().message().empty());
  }

  if (const auto b = ParseBool(text)) {
    FUZZ_CHECK(text.size() <= 5);
  }
  const std::string clean = CleanPath(text);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(CleanPath(clean) == clean);
  return 0;
}
