// Counts heap allocations of the whole process (the benchmark binary replaces operator new), so a
// benchmark can show that a steady packet path allocates nothing.
#pragma once

#include <cstdint>

namespace ostrelld::bench {

std::uint64_t allocations();

}  // namespace ostrelld::bench
