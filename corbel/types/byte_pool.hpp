// A thread-safe pool of reusable byte buffers, so that steady traffic allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corbel::types {

using Bytes = std::vector<std::uint8_t>;

class BytePool {
 public:
  // Idle buffers beyond `max_idle` are released instead of kept.
  explicit BytePool(std::size_t max_idle = 4096) : max_idle_(max_idle) {}

  // A buffer of length n, reusing an idle one; one whose capacity is below n is replaced.
  Bytes alloc(std::size_t n) {
    Bytes buf;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        // Prefer one of the most recent buffers that is already large enough.
        std::size_t pick = idle_.size() - 1;
        for (std::size_t seen = 0; seen < kSearch && seen < idle_.size(); ++seen) {
          const std::size_t i = idle_.size() - 1 - seen;
          if (idle_[i].capacity() >= n) {
            pick = i;
            break;
          }
        }
        buf = std::move(idle_[pick]);
        if (pick != idle_.size() - 1) idle_[pick] = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (buf.capacity() < n) buf = Bytes();
    buf.resize(n);
    return buf;
  }

  // Puts the buffer back with length 0; its capacity is kept.
  void free(Bytes&& buf) {
    buf.clear();
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(buf));
  }

 private:
  static constexpr std::size_t kSearch = 16;

  std::mutex mu_;
  std::vector<Bytes> idle_;
  std::size_t max_idle_;
};

}  // namespace corbel::types
