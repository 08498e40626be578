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

// Asio and the handler memory fall back to aligned allocation: count it too.
void* operator new(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
#ifdef _WIN32
  // The Windows C runtime has no aligned_alloc; its aligned blocks need their own free.
  void* p = _aligned_malloc(size, a);
#else
  void* p = std::aligned_alloc(a, (size + a - 1) & ~(a - 1));
#endif
  if (p == nullptr) throw std::bad_alloc();
  ++corbel::actor::testing::counts.allocations;
  ++corbel::actor::testing::counts.live;
  return p;
}

void operator delete(void* p, std::align_val_t) noexcept {
#ifdef _WIN32
  if (p == nullptr) return;
  --corbel::actor::testing::counts.live;
  _aligned_free(p);
#else
  operator delete(p);
#endif
}

void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  operator delete(p);
}
