// Memory for the one asynchronous operation an object has in flight at a time (a mailbox's posted
// run, a stream's pending read): handlers bound to it with `bind_memory` take their operation
// memory from here instead of the heap. Asio recycles operation memory only per loop thread, so an
// operation made on one thread and completed on another would otherwise allocate every time.
#pragma once

#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace corbel::actor {

class HandlerMemory {
 public:
  static constexpr std::size_t kSize = 256;

  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  // Falls back to the heap when the block is taken or too small.
  void* allocate(std::size_t size, std::size_t align) {
    if (size <= kSize && align <= alignof(std::max_align_t) &&
        !used_.exchange(true, std::memory_order_acquire)) {
      return storage_;
    }
    return ::operator new(size, std::align_val_t(align));
  }

  void deallocate(void* p, std::size_t align) noexcept {
    if (p == storage_) {
      used_.store(false, std::memory_order_release);
    } else {
      ::operator delete(p, std::align_val_t(align));
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[kSize];
  std::atomic<bool> used_{false};
};

// Memory for one kind of handler a stream has on its strand at a time. A handler posted to an
// idle strand takes two blocks at once (the handler, and the strand's own turn on the loop), so
// there are two.
class StrandMemory {
 public:
  void* allocate(std::size_t size, std::size_t align) {
    if (!first_taken_.exchange(true, std::memory_order_acquire)) {
      void* p = first_.allocate(size, align);
      first_block_.store(p, std::memory_order_relaxed);
      return p;
    }
    return second_.allocate(size, align);
  }

  void deallocate(void* p, std::size_t align) noexcept {
    if (p == first_block_.load(std::memory_order_relaxed)) {
      first_block_.store(nullptr, std::memory_order_relaxed);
      first_.deallocate(p, align);
      first_taken_.store(false, std::memory_order_release);
    } else {
      second_.deallocate(p, align);
    }
  }

 private:
  HandlerMemory first_, second_;
  std::atomic<bool> first_taken_{false};
  std::atomic<void*> first_block_{nullptr};  // what `first_` handed out
};

// An allocator over a HandlerMemory or a StrandMemory.
template <typename T, typename Memory = HandlerMemory>
class HandlerAllocator {
 public:
  using value_type = T;
  explicit HandlerAllocator(Memory& memory) noexcept : memory_(&memory) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U, Memory>& other) noexcept  // NOLINT: rebinding.
      : memory_(other.memory_) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(memory_->allocate(sizeof(T) * n, alignof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { memory_->deallocate(p, alignof(T)); }

  friend bool operator==(const HandlerAllocator& a, const HandlerAllocator& b) noexcept {
    return a.memory_ == b.memory_;
  }

 private:
  template <typename U, typename M>
  friend class HandlerAllocator;
  Memory* memory_;
};

// `handler` with `memory` as its associated allocator.
template <typename Memory, typename Handler>
auto bind_memory(Memory& memory, Handler&& handler) {
  return boost::asio::bind_allocator(HandlerAllocator<void, Memory>(memory),
                                     std::forward<Handler>(handler));
}

}  // namespace corbel::actor
