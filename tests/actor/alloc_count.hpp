// Counts the calling thread's heap allocations (the test binary replaces the global operator new).
#pragma once

#include <cstdint>

namespace corbel::actor::testing {

struct AllocCount {
  std::int64_t allocations = 0;  // operator new calls
  std::int64_t live = 0;         // allocations not yet deleted on this thread
};

AllocCount this_thread_allocs();

}  // namespace corbel::actor::testing
