// The bytes a multiplexer stream received and the application has not read: one buffer used as a
// ring, so that appending and reading move each byte once and, once the buffer has grown to what
// the stream's window keeps in it, allocate nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrelld::core::kcp {

class byteRing {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return buffer_.size(); }

  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > buffer_.size() - size_) grow(size_ + bytes.size());
    const std::size_t tail = (head_ + size_) % buffer_.size();
    const std::size_t first = std::min(bytes.size(), buffer_.size() - tail);
    std::copy_n(bytes.begin(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), buffer_.begin());
    size_ += bytes.size();
  }

  // Moves up to `into.size()` bytes from the front into `into`; how many.
  std::size_t take(std::span<std::uint8_t> into) {
    const std::size_t n = std::min(into.size(), size_);
    const std::size_t first = std::min(n, buffer_.size() - head_);
    const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(head_);
    std::copy_n(from, first, into.begin());
    std::copy_n(buffer_.begin(), n - first, into.begin() + static_cast<std::ptrdiff_t>(first));
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) % buffer_.size();
    return n;
  }

  // Gives the buffer back when it is empty and larger than `keep`: a burst past the window (which
  // only a peer that ignores it sends) does not stay allocated.
  void trim(std::size_t keep) {
    if (size_ == 0 && buffer_.size() > keep) std::vector<std::uint8_t>().swap(buffer_);
  }

 private:
  // Room for `needed` bytes at least, the held ones moved to the front.
  void grow(std::size_t needed) {
    std::vector<std::uint8_t> bigger(std::max({needed, 2 * buffer_.size(), kSmallest}));
    const std::size_t held = size_;
    take(bigger);
    buffer_.swap(bigger);
    head_ = 0;
    size_ = held;
  }

  static constexpr std::size_t kSmallest = 4096;
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ostrelld::core::kcp
