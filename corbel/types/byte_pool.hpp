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
        buf = std::move(idle_.back());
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
  std::mutex mu_;
  std::vector<Bytes> idle_;
  std::size_t max_idle_;
};

}  // namespace corbel::types
