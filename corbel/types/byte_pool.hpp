// A thread-safe pool of reusable byte buffers, so that steady traffic allocates nothing.
//
// Buffers are kept in size classes (powers of two from 256 bytes), and a request is served from
// the smallest class that holds it: however sizes mix, a buffer handed out never needs to grow,
// and a steady mix of sizes reaches a state where every request finds an idle buffer.
//
// A process-wide pool is used through `ThreadCachedBytePool`, which keeps a few idle buffers per
// class on each thread and trades them with the shared pool in batches, so that a steady flow takes
// the pool's lock only now and then.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace corbel::types {

// An allocator whose value-less construction default-initialises: a vector of bytes grown by
// `resize` is not zero-filled first, since its bytes are about to be overwritten anyway.
template <typename T, typename Base = std::allocator<T>>
class DefaultInitAllocator : public Base {
  using Traits = std::allocator_traits<Base>;

 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
  };

  using Base::Base;

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    Traits::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
  }
};

// Bytes whose growth leaves the new bytes unset: `Bytes(n)` and `resize(n)` hand out n bytes to be
// written; spell out a value (`Bytes(n, 0)`, `resize(n, 0)`) where zeros are meant.
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// Grows `out` by `extra` unset bytes and returns where they start. Growth copies with memcpy: with
// a custom allocator the vector's own insert, assign and growth copy byte by byte through it (65
// times slower than memcpy for 1280 bytes at -O2, twice at -O3).
inline std::uint8_t* grow_bytes(Bytes& out, std::size_t extra) {
  const std::size_t at = out.size();
  if (out.capacity() - at < extra) {
    Bytes grown;
    grown.reserve(std::max(at + extra, 2 * out.capacity()));
    grown.resize(at + extra);
    if (at > 0) std::memcpy(grown.data(), out.data(), at);
    out.swap(grown);
  } else {
    out.resize(at + extra);
  }
  return out.data() + at;
}

// Appends `bytes` (which may lie in `out`) with memcpy. Use it for bulk copies.
inline void append_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // A source inside `out` moves when `out` grows: keep its offset.
  const std::less<const std::uint8_t*> before;
  const std::uint8_t* base = out.data();
  const bool inside =
      !out.empty() && !before(bytes.data(), base) && before(bytes.data(), base + out.size());
  const std::size_t offset = inside ? static_cast<std::size_t>(bytes.data() - base) : 0;
  std::uint8_t* to = grow_bytes(out, bytes.size());
  std::memcpy(to, inside ? out.data() + offset : bytes.data(), bytes.size());
}

// Idle items of one class of a shared pool, under a lock.
template <typename T>
class IdleList {
 public:
  // Moves up to `max` items to `out`; returns how many.
  std::size_t take(T* out, std::size_t max) {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min(max, items_.size());
    const auto first = items_.end() - static_cast<std::ptrdiff_t>(n);
    std::move(first, items_.end(), out);
    items_.erase(first, items_.end());
    return n;
  }

  // Moves every idle item out.
  std::vector<T> take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

  // Moves the first of `count` items in while fewer than `limit` are idle; returns how many were
  // kept (the rest stay with the caller).
  std::size_t keep(T* items, std::size_t count, std::size_t limit) {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min(count, limit - std::min(limit, items_.size()));
    items_.insert(items_.end(), std::make_move_iterator(items), std::make_move_iterator(items + n));
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

// Up to `Pool::kThreadSlots` idle items per class for each thread, in front of a shared pool that
// is never destroyed (`SharedPool` returns it). A thread that runs out takes half a cache from the
// pool at once, and one that fills up gives half back, so most operations touch only the thread's
// own cache. At thread exit the cache gives everything back.
//
// The pool provides `Item`, `kThreadClasses`, `kThreadSlots` and
//   std::size_t take(std::size_t cls, Item* out, std::size_t max);  // moves up to max idle items
//   void give(std::size_t cls, Item* items, std::size_t count);     // keeps or disposes of them
//   std::size_t thread_limit(std::size_t cls) const;  // <= kThreadSlots; 0: not cached on threads
template <auto SharedPool>
class ThreadCache {
  using Pool = std::remove_reference_t<decltype(SharedPool())>;
  using Item = typename Pool::Item;

 public:
  // An idle item of class `cls` into `out`; false when there is none.
  static bool take(std::size_t cls, Item& out) {
    Pool& pool = SharedPool();
    const std::size_t limit = pool.thread_limit(cls);
    Local* local = limit > 0 ? this_thread() : nullptr;
    if (local == nullptr) return pool.take(cls, &out, 1) == 1;
    auto& c = local->classes[cls];
    if (c.count == 0) c.count = pool.take(cls, c.items.data(), (limit + 1) / 2);
    if (c.count == 0) return false;
    out = std::move(c.items[--c.count]);
    return true;
  }

  // Gives the calling thread's idle items back to the shared pool.
  static void flush() {
    Local* local = this_thread();
    if (local == nullptr) return;
    for (std::size_t cls = 0; cls < local->classes.size(); ++cls) {
      auto& c = local->classes[cls];
      if (c.count > 0) SharedPool().give(cls, c.items.data(), c.count);
      c.count = 0;
    }
  }

  // Keeps an idle item of class `cls`.
  static void give(std::size_t cls, Item&& item) {
    Pool& pool = SharedPool();
    const std::size_t limit = pool.thread_limit(cls);
    Local* local = limit > 0 ? this_thread() : nullptr;
    if (local == nullptr) return pool.give(cls, &item, 1);
    auto& c = local->classes[cls];
    if (c.count >= limit) {
      const std::size_t keep = limit / 2;
      pool.give(cls, c.items.data() + keep, c.count - keep);
      c.count = keep;
    }
    c.items[c.count++] = std::move(item);
  }

 private:
  struct Class {
    std::array<Item, Pool::kThreadSlots> items{};
    std::size_t count = 0;
  };

  struct Local {
    explicit Local(bool& gone) : gone(gone) {}
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;
    ~Local() {
      gone = true;  // from here on this thread goes straight to the pool
      for (std::size_t cls = 0; cls < classes.size(); ++cls) {
        auto& c = classes[cls];
        if (c.count > 0) SharedPool().give(cls, c.items.data(), c.count);
      }
    }

    bool& gone;
    std::array<Class, Pool::kThreadClasses> classes;
  };

  // The calling thread's cache, or null once it is destroyed (a later thread-exit or static
  // destructor may still give items back).
  static Local* this_thread() {
    // Trivially destructible, so it can still be read after the cache's destructor ran.
    static thread_local bool gone = false;
    if (gone) return nullptr;
    static thread_local Local local(gone);
    return &local;
  }
};

class BytePool {
 public:
  using Item = Bytes;
  static constexpr std::size_t kMinCapacity = 256;
  static constexpr std::size_t kClasses = 24;  // up to 2 GiB
  // Threads cache classes up to 512 KiB, and at most this many buffers of each.
  static constexpr std::size_t kThreadClasses = 12;
  static constexpr std::size_t kThreadSlots = 16;

  // Each class keeps at most `idle_bytes_per_class` of idle buffers (and at least one buffer);
  // more are released. A budget per class keeps one size's bursts from starving another size.
  // A thread caches at most an eighth of a class's budget, so that the budget still bounds what
  // a few loop threads keep idle.
  explicit BytePool(std::size_t idle_bytes_per_class = 8 << 20) {
    for (std::size_t cls = 0; cls < kClasses; ++cls) {
      const std::size_t limit = std::max<std::size_t>(1, idle_bytes_per_class / capacity_of(cls));
      limits_[cls] = limit;
      if (cls < kThreadClasses) {
        const std::size_t cached = std::min(kThreadSlots, limit / 8);
        thread_limits_[cls] = cached >= 2 ? cached : 0;
      }
    }
  }

  BytePool(const BytePool&) = delete;
  BytePool& operator=(const BytePool&) = delete;

  // A buffer of length n with a capacity of at least n's class, taken from this pool only.
  Bytes alloc(std::size_t n) {
    const std::size_t cls = class_for(n);
    Bytes buf;
    if (cls < kClasses) take(cls, &buf, 1);
    return fit(std::move(buf), n);
  }

  // Puts the buffer back with length 0, in the largest class its capacity covers.
  void free(Bytes&& buf) {
    const std::size_t cls = class_of(buf);
    if (cls == kClasses) return;
    buf.clear();
    give(cls, &buf, 1);
  }

  // Moves up to `max` idle buffers of class `cls` to `out`; returns how many.
  std::size_t take(std::size_t cls, Bytes* out, std::size_t max) {
    return idle_[cls].take(out, max);
  }

  // Takes empty buffers of class `cls` back; those beyond the class's budget are released.
  void give(std::size_t cls, Bytes* items, std::size_t count) {
    for (std::size_t i = idle_[cls].keep(items, count, limits_[cls]); i < count; ++i) {
      Bytes().swap(items[i]);
    }
  }

  std::size_t thread_limit(std::size_t cls) const {
    return cls < kThreadClasses ? thread_limits_[cls] : 0;
  }

  // Releases every idle buffer.
  void trim() {
    for (auto& idle : idle_) idle.take_all();
  }

  // The smallest class whose capacity is at least n (kClasses when none is).
  static std::size_t class_for(std::size_t n) {
    if (n <= kMinCapacity) return 0;
    const auto cls = static_cast<std::size_t>(std::bit_width(n - 1)) - kMinShift;
    return std::min(cls, kClasses);
  }

  // The largest class whose capacity `buf` covers (kClasses when it is below the smallest).
  static std::size_t class_of(const Bytes& buf) {
    if (buf.capacity() < kMinCapacity) return kClasses;
    const auto cls = static_cast<std::size_t>(std::bit_width(buf.capacity())) - 1 - kMinShift;
    return std::min(cls, kClasses - 1);
  }

  // `buf` (idle, or empty when there was none) made n long, with a capacity of n's class.
  static Bytes fit(Bytes buf, std::size_t n) {
    const std::size_t cls = class_for(n);
    buf.reserve(cls < kClasses ? capacity_of(cls) : n);  // a no-op for an idle buffer
    buf.resize(n);
    return buf;
  }

 private:
  static constexpr std::size_t kMinShift = std::countr_zero(kMinCapacity);

  static constexpr std::size_t capacity_of(std::size_t cls) { return kMinCapacity << cls; }

  std::array<IdleList<Bytes>, kClasses> idle_;
  std::array<std::size_t, kClasses> limits_{};
  std::array<std::size_t, kThreadClasses> thread_limits_{};
};

// A BytePool that is never destroyed (`SharedPool` returns it), used through a cache per thread.
template <BytePool& (*SharedPool)()>
class ThreadCachedBytePool {
 public:
  // A buffer of length n with a capacity of at least n's class.
  static Bytes alloc(std::size_t n) {
    const std::size_t cls = BytePool::class_for(n);
    Bytes buf;
    if (cls < BytePool::kClasses) Cache::take(cls, buf);
    return BytePool::fit(std::move(buf), n);
  }

  // Puts the buffer back with length 0, in the largest class its capacity covers.
  static void free(Bytes&& buf) {
    const std::size_t cls = BytePool::class_of(buf);
    if (cls == BytePool::kClasses) return;
    buf.clear();
    Cache::give(cls, std::move(buf));
  }

  // Releases the idle buffers of the calling thread's cache and of the shared pool (other threads'
  // caches keep theirs).
  static void trim() {
    Cache::flush();
    SharedPool().trim();
  }

 private:
  using Cache = ThreadCache<SharedPool>;
};

}  // namespace corbel::types
