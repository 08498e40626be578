// Fresh scratch directories under the system's temporary directory, on every platform.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace ostrelld::testing {

// A directory nobody else holds: creating it is the test, so two tests never share one.
inline std::filesystem::path makeScratchDirectory(std::string_view prefix) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  for (;;) {
    std::string name(prefix);
    for (int i = 0; i < 12; ++i) name += kDigits[random() % 16];
    auto path = std::filesystem::temp_directory_path() / name;
    if (std::filesystem::create_directory(path)) return path;
  }
}

}  // namespace ostrelld::testing
