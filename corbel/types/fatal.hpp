#pragma once

namespace corbel::types {

// A broken internal invariant that no input can reach: says so and aborts.
[[noreturn]] void fatal();

}  // namespace corbel::types
