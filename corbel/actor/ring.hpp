// A growable ring buffer, first in first out: a steady flow reuses its slots and allocates nothing.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace corbel::actor::detail {

// Keeps `count_` elements from slot `head_` on, wrapping at the end of the vector, so pushes and
// pops move indices, not the other elements, until a full ring grows. `at` and `pop` don't check
// that the element exists.
template <typename T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& at(std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  void push(T&& v) {
    if (count_ == slots_.size()) grow();
    // With 16 slots, `head_` 14 and `count_` 3, this is slot 17 % 16 = 1.
    slots_[(head_ + count_) % slots_.size()] = std::move(v);
    ++count_;
  }
  T pop() {
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return v;
  }
  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    // Oldest first into slot 0 on, hence `head_` = 0 below.
    for (std::size_t i = 0; i < count_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace corbel::actor::detail
