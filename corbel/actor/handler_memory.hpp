// Memory for the one asynchronous operation an object has in flight at a time (a mailbox's posted
// run, a stream's pending read): handlers bound to it with `bind_memory` take their operation
// memory from here instead of the heap. Asio recycles operation memory only per loop thread, so an
// operation made on one thread and completed on another would otherwise allocate every time.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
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
// idle strand takes two blocks at once (the handler, and the strand's own turn on the loop); a
// composed operation of a protocol library (a TLS record, a WebSocket frame) takes one block for
// each layer it nests, of sizes beyond a HandlerMemory's. The first block is a HandlerMemory; the
// others come from the heap and are kept for reuse, a few of them, so that a steady flow of the
// same operations allocates nothing. The strand's turn does not hold the stream, and may still be
// queued when the stream goes (an io_context torn down with work queued), so the blocks live apart
// from the stream: a StrandMemory is a handle, and every allocator made from it holds the blocks.
class StrandMemory {
 public:
  StrandMemory() : blocks_(std::make_shared<Blocks>()) {}

  void* allocate(std::size_t size, std::size_t align) { return blocks_->allocate(size, align); }
  void deallocate(void* p, std::size_t size, std::size_t align) noexcept {
    blocks_->deallocate(p, size, align);
  }

  friend bool operator==(const StrandMemory& a, const StrandMemory& b) noexcept {
    return a.blocks_ == b.blocks_;
  }

 private:
  struct Blocks {
    // A heap block kept for reuse.
    struct Spare {
      void* p = nullptr;
      std::size_t size = 0;
      std::size_t align = 0;
    };
    static constexpr std::size_t kSpares = 4;

    ~Blocks() {
      for (const Spare& spare : spares) {
        if (spare.p) ::operator delete(spare.p, std::align_val_t(spare.align));
      }
    }

    void* allocate(std::size_t size, std::size_t align) {
      if (size <= HandlerMemory::kSize && align <= alignof(std::max_align_t) &&
          !first_taken.exchange(true, std::memory_order_acquire)) {
        void* p = first.allocate(size, align);
        first_block.store(p, std::memory_order_relaxed);
        return p;
      }
      {
        std::lock_guard lock(mu);
        for (Spare& spare : spares) {
          if (spare.p && spare.size == size && spare.align == align) {
            return std::exchange(spare.p, nullptr);
          }
        }
      }
      return ::operator new(size, std::align_val_t(align));
    }

    void deallocate(void* p, std::size_t size, std::size_t align) noexcept {
      if (p == first_block.load(std::memory_order_relaxed)) {
        first_block.store(nullptr, std::memory_order_relaxed);
        first.deallocate(p, align);
        first_taken.store(false, std::memory_order_release);
        return;
      }
      {
        std::lock_guard lock(mu);
        for (Spare& spare : spares) {
          if (!spare.p) {
            spare = {p, size, align};
            return;
          }
        }
      }
      ::operator delete(p, std::align_val_t(align));
    }

    HandlerMemory first;
    std::atomic<bool> first_taken{false};
    std::atomic<void*> first_block{nullptr};  // what `first` handed out
    std::mutex mu;
    std::array<Spare, kSpares> spares{};
  };

  std::shared_ptr<Blocks> blocks_;
};

// An allocator over a HandlerMemory (which it points to) or a StrandMemory (whose handle it
// keeps).
template <typename T, typename Memory = HandlerMemory>
class HandlerAllocator {
  using Ref = std::conditional_t<std::is_copy_constructible_v<Memory>, Memory, Memory*>;

 public:
  using value_type = T;
  explicit HandlerAllocator(Memory& memory) noexcept : memory_(refer(memory)) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U, Memory>& other) noexcept  // NOLINT: rebinding.
      : memory_(other.memory_) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(memory().allocate(sizeof(T) * n, alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if constexpr (std::is_same_v<Memory, StrandMemory>) {
      memory().deallocate(p, sizeof(T) * n, alignof(T));
    } else {
      memory().deallocate(p, alignof(T));
    }
  }

  friend bool operator==(const HandlerAllocator& a, const HandlerAllocator& b) noexcept {
    return a.memory_ == b.memory_;
  }

 private:
  template <typename U, typename M>
  friend class HandlerAllocator;

  static Ref refer(Memory& memory) {
    if constexpr (std::is_pointer_v<Ref>) {
      return &memory;
    } else {
      return memory;
    }
  }
  Memory& memory() {
    if constexpr (std::is_pointer_v<Ref>) {
      return *memory_;
    } else {
      return memory_;
    }
  }

  Ref memory_;
};

// `handler` with `memory` as its associated allocator.
template <typename Memory, typename Handler>
auto bind_memory(Memory& memory, Handler&& handler) {
  return boost::asio::bind_allocator(HandlerAllocator<void, Memory>(memory),
                                     std::forward<Handler>(handler));
}

}  // namespace corbel::actor
