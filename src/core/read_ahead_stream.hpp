// A stream that reads its next layer in large pieces and serves small reads from them. The
// WebSocket reader asks for a frame header's worth of bytes at a time, which would otherwise cost
// a system call for every small message.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ostrelld::core {

template <typename Next>
class readAheadStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // Reads at least this large go straight to the next layer when nothing is buffered.
  static constexpr std::size_t kChunk = 16 << 10;

  explicit readAheadStream(Next next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  // Bytes read ahead and not yet taken.
  std::size_t buffered() const noexcept { return end_ - begin_; }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto done, const Buffers& into) { startRead(into, std::move(done)); }, handler,
        buffers);
  }

  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // Completes a read that had to fill the buffer first.
  template <typename Buffers, typename Handler>
  struct fill {
    using executor_type =
        boost::asio::associated_executor_t<Handler, typename readAheadStream::executor_type>;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(done, stream->get_executor());
    }
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(done);
    }
    void operator()(boost::system::error_code ec, std::size_t n) {
      stream->begin_ = 0;
      stream->end_ = n;
      const std::size_t taken = stream->take(into);
      std::move(done)(taken > 0 ? boost::system::error_code{} : ec, taken);
    }
    readAheadStream* stream;  // kept alive by the caller's operation
    Buffers into;
    Handler done;
  };

  template <typename Buffers, typename Handler>
  void startRead(const Buffers& into, Handler done) {
    if (end_ > begin_) {
      const std::size_t n = take(into);
      auto ex = boost::asio::get_associated_executor(done, get_executor());
      return boost::asio::post(
          ex, boost::asio::append(std::move(done), boost::system::error_code{}, n));
    }
    if (boost::asio::buffer_size(into) >= kChunk) {
      return next_.async_read_some(into, std::move(done));
    }
    if (chunk_.empty()) chunk_.resize(kChunk);
    next_.async_read_some(boost::asio::buffer(chunk_),
                          fill<Buffers, Handler>{this, into, std::move(done)});
  }

  template <typename Buffers>
  std::size_t take(const Buffers& into) {
    const std::size_t n =
        boost::asio::buffer_copy(into, boost::asio::buffer(chunk_.data() + begin_, end_ - begin_));
    begin_ += n;
    return n;
  }

  Next next_;
  std::vector<std::uint8_t> chunk_;  // bytes read ahead, from `begin_` to `end_`
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The WebSocket closing handshake ends with the next layer's.
template <typename Next>
void teardown(boost::beast::role_type role, readAheadStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, readAheadStream<Next>& stream,
                    Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ostrelld::core
