#include "corbel/actor/pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <vector>

#include "corbel/actor/timer.hpp"

namespace corbel::actor {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A read waiting for bytes; `complete` resumes the reader with `ec` and `n`.
struct readOp {
  std::span<std::uint8_t> into;
  error_code ec;
  std::size_t n = 0;
  Task complete;
};

// One direction of the pipe: bytes written by one end, waiting for the other end's reader.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(asio::io_context& io) : io_(io) {}

  void write(std::span<const std::uint8_t> data) {
    std::unique_lock lock(mu_);
    if (closed_) return;
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    complete_read_locked(lock);
  }

  void start_read(std::shared_ptr<readOp> op) {
    std::unique_lock lock(mu_);
    reader_ = std::move(op);
    complete_read_locked(lock);
  }

  // Ends the channel: the reader sees `reason` once buffered bytes are gone (eof) or at once.
  void shut(error_code reason, bool discard) {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    if (discard) buffer_.clear();
    complete_read_locked(lock);
  }

  void set_deadline(std::optional<Stream::TimePoint> deadline) {
    std::unique_lock lock(mu_);
    deadline_ = deadline;
    timed_out_ = deadline && *deadline <= Stream::TimePoint::clock::now();
    if (!deadline || timed_out_) {
      if (timer_) timer_->stop();
      complete_read_locked(lock);
      return;
    }
    if (!timer_) {
      timer_ = Timer::create(io_, [weak = weak_from_this()] {
        if (auto alive = weak.lock()) alive->expire();
      });
    }
    timer_->reset(*deadline - Stream::TimePoint::clock::now());
  }

  ~Channel() {
    if (timer_) timer_->stop();
  }

 private:
  void expire() {
    std::unique_lock lock(mu_);
    if (!deadline_ || *deadline_ > Stream::TimePoint::clock::now()) return;
    timed_out_ = true;
    complete_read_locked(lock);
  }

  // Completes a waiting read if it can finish now; the handler runs after the lock is released.
  void complete_read_locked(std::unique_lock<std::mutex>& lock) {
    if (!reader_) return;
    error_code ec;
    std::size_t n = 0;
    if (!buffer_.empty() && !(closed_ && close_reason_ != asio::error::eof)) {
      n = std::min(reader_->into.size(), buffer_.size() - offset_);
      std::memcpy(reader_->into.data(), buffer_.data() + offset_, n);
      offset_ += n;
      if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
      }
    } else if (closed_) {
      ec = close_reason_;
    } else if (timed_out_) {
      ec = asio::error::timed_out;
    } else {
      return;
    }
    std::shared_ptr<readOp> op = std::move(reader_);
    reader_.reset();
    lock.unlock();
    op->ec = ec;
    op->n = n;
    op->complete();
  }

  asio::io_context& io_;
  std::mutex mu_;
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  std::shared_ptr<readOp> reader_;
  bool closed_ = false;
  error_code close_reason_;
  std::optional<Stream::TimePoint> deadline_;
  bool timed_out_ = false;
  std::shared_ptr<Timer> timer_;
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(asio::io_context& io, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out,
          std::string local, std::string remote)
      : io_(io),
        in_(std::move(in)),
        out_(std::move(out)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  ~PipeEnd() override { close(); }

  asio::awaitable<types::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    // Named locals, not temporaries, inside co_await: g++ 12 destroys such temporaries twice.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto initiation = [in = in_, io = &io_, into](auto handler) {
      auto ex = asio::get_associated_executor(handler, io->get_executor());
      auto op = std::make_shared<readOp>();
      op->into = into;
      op->complete = [op = op.get(), handler = std::move(handler), ex]() mutable {
        asio::post(ex, [handler = std::move(handler), ec = op->ec, n = op->n]() mutable {
          std::move(handler)(ec, n);
        });
      };
      in->start_read(std::move(op));
    };
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
        std::move(initiation), token);
    if (ec) co_return types::Failure::system(std::error_code(ec));
    co_return n;
  }

  asio::awaitable<types::Status> write_all(std::span<const std::uint8_t> data) override {
    {
      std::lock_guard lock(mu_);
      if (closed_)
        co_return types::Failure::system(
            std::error_code(error_code(asio::error::operation_aborted)));
    }
    out_->write(data);
    co_return types::Status::success();
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    in_->shut(asio::error::operation_aborted, true);
    out_->shut(asio::error::eof, false);
  }

  void set_read_deadline(std::optional<TimePoint> deadline) override {
    in_->set_deadline(deadline);
  }
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }

 private:
  asio::io_context& io_;
  std::shared_ptr<Channel> in_, out_;
  std::string local_, remote_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_pipe(asio::io_context& io) {
  auto ab = std::make_shared<Channel>(io);
  auto ba = std::make_shared<Channel>(io);
  return {std::make_shared<PipeEnd>(io, ba, ab, "pipe:a", "pipe:b"),
          std::make_shared<PipeEnd>(io, ab, ba, "pipe:b", "pipe:a")};
}

}  // namespace corbel::actor
