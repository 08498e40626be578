// Counts what the whole process does that a steady packet path should keep small: mutex locks
// (the benchmark binary interposes pthread_mutex_lock) and bulk byte copies (memcpy and memmove of
// at least kBulkCopy bytes), so that a benchmark can show how often a datagram takes a lock and how
// many times its payload is copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrelld::bench {

inline constexpr std::size_t kBulkCopy = 256;

std::uint64_t locks();
std::uint64_t bytes_copied();

}  // namespace ostrelld::bench
