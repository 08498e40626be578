#pragma once

#include <string_view>

namespace corbel::types {

// A broken internal invariant that no input can reach: says so and aborts.
[[noreturn]] void fatal();
// The same, naming what broke: "this should never happen: <what>".
[[noreturn]] void fatal(std::string_view what);

}  // namespace corbel::types
