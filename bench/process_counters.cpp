#include "bench/process_counters.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace ostrelld::bench {
namespace {

// One cell per thread, so that counting adds no contention of its own. Cells are never reused:
// the counts of threads that ended still add up.
constexpr std::size_t kCells = 1024;
struct alignas(64) cell {
  std::atomic<std::uint64_t> locks{0};
  std::atomic<std::uint64_t> copied{0};
};
std::array<cell, kCells> cells;
std::atomic<std::size_t> taken{0};

cell& own_cell() {
  thread_local cell* mine = [] {
    const std::size_t i = taken.fetch_add(1, std::memory_order_relaxed);
    if (i >= kCells) std::abort();
    return &cells[i];
  }();
  return *mine;
}

// Only this thread writes its cell: a plain add, published for the readers.
void bump(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

template <std::atomic<std::uint64_t> cell::*Counter>
std::uint64_t sum() {
  std::uint64_t total = 0;
  const std::size_t n = taken.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n && i < kCells; ++i) {
    total += (cells[i].*Counter).load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace

std::uint64_t locks() {
  return sum<&cell::locks>();
}

std::uint64_t bytes_copied() {
  return sum<&cell::copied>();
}

}  // namespace ostrelld::bench

// The C library's own entry points under other names it exports: the lock as a versioned symbol
// only, the copies as their checked forms (with no destination bound to check).
extern "C" int real_pthread_mutex_lock(pthread_mutex_t* mutex);
__asm__(".symver real_pthread_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
extern "C" void* __memcpy_chk(void* to, const void* from, std::size_t n, std::size_t bound);
extern "C" void* __memmove_chk(void* to, const void* from, std::size_t n, std::size_t bound);

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  ostrelld::bench::bump(ostrelld::bench::own_cell().locks, 1);
  return real_pthread_mutex_lock(mutex);
}

extern "C" void* memcpy(void* to, const void* from, std::size_t n) {
  if (n >= ostrelld::bench::kBulkCopy) ostrelld::bench::bump(ostrelld::bench::own_cell().copied, n);
  return __memcpy_chk(to, from, n, static_cast<std::size_t>(-1));
}

extern "C" void* memmove(void* to, const void* from, std::size_t n) {
  if (n >= ostrelld::bench::kBulkCopy) ostrelld::bench::bump(ostrelld::bench::own_cell().copied, n);
  return __memmove_chk(to, from, n, static_cast<std::size_t>(-1));
}
