#include "alloc_count.hpp"

#include <cstdlib>
#include <new>

namespace corbel::actor::testing {
namespace {
thread_local AllocCount counts;
}  // namespace

AllocCount this_thread_allocs() {
  return counts;
}

}  // namespace corbel::actor::testing

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++corbel::actor::testing::counts.allocations;
  ++corbel::actor::testing::counts.live;
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --corbel::actor::testing::counts.live;
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
