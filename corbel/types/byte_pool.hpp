// A thread-safe pool of reusable byte buffers, so that steady traffic allocates nothing.
//
// Buffers are kept in size classes (powers of two from 256 bytes), and a request is served from
// the smallest class that holds it: however sizes mix, a buffer handed out never needs to grow,
// and a steady mix of sizes reaches a state where every request finds an idle buffer.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corbel::types {

using Bytes = std::vector<std::uint8_t>;

class BytePool {
 public:
  static constexpr std::size_t kMinCapacity = 256;

  // Each class keeps at most `idle_bytes_per_class` of idle buffers (and at least one buffer);
  // more are released. A budget per class keeps one size's bursts from starving another size.
  explicit BytePool(std::size_t idle_bytes_per_class = 8 << 20)
      : idle_bytes_per_class_(idle_bytes_per_class) {}

  // A buffer of length n with a capacity of at least n's class.
  Bytes alloc(std::size_t n) {
    const std::size_t cls = class_for(n);
    Bytes buf;
    if (cls < kClasses) {
      std::lock_guard lock(mu_);
      auto& idle = idle_[cls];
      if (!idle.empty()) {
        buf = std::move(idle.back());
        idle.pop_back();
      }
    }
    buf.reserve(cls < kClasses ? capacity_of(cls) : n);  // a no-op for an idle buffer
    buf.resize(n);
    return buf;
  }

  // Puts the buffer back with length 0, in the largest class its capacity covers.
  void free(Bytes&& buf) {
    if (buf.capacity() < kMinCapacity) return;
    const std::size_t cls = std::min(floor_class(buf.capacity()), kClasses - 1);
    buf.clear();
    const std::size_t limit = std::max<std::size_t>(1, idle_bytes_per_class_ / capacity_of(cls));
    std::lock_guard lock(mu_);
    if (idle_[cls].size() >= limit) return;
    idle_[cls].push_back(std::move(buf));
  }

 private:
  static constexpr std::size_t kMinShift = std::countr_zero(kMinCapacity);
  static constexpr std::size_t kClasses = 24;  // up to 2 GiB

  static constexpr std::size_t capacity_of(std::size_t cls) { return kMinCapacity << cls; }
  // The smallest class whose capacity is at least n (kClasses when none is).
  static std::size_t class_for(std::size_t n) {
    if (n <= kMinCapacity) return 0;
    return static_cast<std::size_t>(std::bit_width(n - 1)) - kMinShift;
  }
  // The largest class whose capacity is at most `capacity` (which is at least the smallest).
  static std::size_t floor_class(std::size_t capacity) {
    return static_cast<std::size_t>(std::bit_width(capacity)) - 1 - kMinShift;
  }

  std::mutex mu_;
  std::array<std::vector<Bytes>, kClasses> idle_;
  std::size_t idle_bytes_per_class_;
};

}  // namespace corbel::types
