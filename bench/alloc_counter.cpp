#include "bench/alloc_counter.hpp"

#include <atomic>
#include <cstddef>

namespace ostrelld::bench {

std::atomic<std::uint64_t> count{0};

std::uint64_t allocations() {
  return count.load(std::memory_order_relaxed);
}

}  // namespace ostrelld::bench

// Every heap allocation of the program goes through one of these two (operator new calls malloc;
// Asio takes its operation memory with aligned_alloc): count them, then hand over to the C library.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_memalign(std::size_t align, std::size_t size);

extern "C" void* malloc(std::size_t size) noexcept {
  ostrelld::bench::count.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

extern "C" void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  ostrelld::bench::count.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, size);
}
