#include "corbel/actor/pipe.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <mutex>
#include <vector>

#include "corbel/actor/handler_memory.hpp"
#include "corbel/actor/timer.hpp"

namespace corbel::actor {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// One direction of the pipe: bytes written by one end, waiting for the other end's reader. It
// has one reader and one writer at a time, so it keeps the one waiting read and the memory of
// both completions.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(asio::io_context& io) : io_(io) {}

  void write(std::span<const std::uint8_t> data, Stream::WriteHandler done) {
    types::Status st = types::Status::success();
    {
      std::unique_lock lock(mu_);
      if (closed_) {
        st = types::Failure::system(std::error_code(error_code(asio::error::operation_aborted)));
      } else {
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        complete_read_locked(lock);
      }
    }
    asio::post(io_, bind_memory(write_memory_, [self = shared_from_this(), done = std::move(done),
                                                st = std::move(st)]() mutable { done(st); }));
  }

  void start_read(std::span<std::uint8_t> into, Stream::ReadHandler done) {
    std::unique_lock lock(mu_);
    into_ = into;
    reader_ = std::move(done);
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

  // Completes a waiting read if it can finish now; its handler runs from the loop.
  void complete_read_locked(std::unique_lock<std::mutex>& lock) {
    if (!reader_) return;
    types::Result<std::size_t> outcome = std::size_t{0};
    if (!buffer_.empty() && !(closed_ && close_reason_ != asio::error::eof)) {
      const std::size_t n = std::min(into_.size(), buffer_.size() - offset_);
      std::memcpy(into_.data(), buffer_.data() + offset_, n);
      offset_ += n;
      if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
      }
      outcome = n;
    } else if (closed_) {
      outcome = types::Failure::system(std::error_code(close_reason_));
    } else if (timed_out_) {
      outcome = types::Failure::system(std::error_code(error_code(asio::error::timed_out)));
    } else {
      return;
    }
    // Kept here rather than in the posted handler, which then fits the read's handler memory; no
    // other read can start before `done` has taken it.
    outcome_ = std::move(outcome);
    Stream::ReadHandler done = std::move(reader_);
    lock.unlock();
    asio::post(io_, bind_memory(read_memory_,
                                [self = shared_from_this(), done = std::move(done)]() mutable {
                                  done(std::move(self->outcome_));
                                }));
  }

  asio::io_context& io_;
  std::mutex mu_;
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  std::span<std::uint8_t> into_;
  Stream::ReadHandler reader_;  // set while a read waits
  types::Result<std::size_t> outcome_ = std::size_t{0};
  HandlerMemory read_memory_;
  HandlerMemory write_memory_;
  bool closed_ = false;
  error_code close_reason_;
  std::optional<Stream::TimePoint> deadline_;
  bool timed_out_ = false;
  std::shared_ptr<Timer> timer_;
};

class PipeEnd final : public Stream {
 public:
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, std::string local,
          std::string remote)
      : in_(std::move(in)),
        out_(std::move(out)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  ~PipeEnd() override { close(); }

  void async_read_some(std::span<std::uint8_t> into, ReadHandler done) override {
    in_->start_read(into, std::move(done));
  }

  void async_write_all(std::span<const std::uint8_t> data, WriteHandler done) override {
    out_->write(data, std::move(done));
  }

  // Both shuts are one-shot, so closing twice is harmless.
  void close() override {
    in_->shut(asio::error::operation_aborted, true);
    out_->shut(asio::error::eof, false);
  }

  void set_read_deadline(std::optional<TimePoint> deadline) override {
    in_->set_deadline(deadline);
  }
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }

 private:
  std::shared_ptr<Channel> in_, out_;
  std::string local_, remote_;
};

}  // namespace

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_pipe(asio::io_context& io) {
  auto ab = std::make_shared<Channel>(io);
  auto ba = std::make_shared<Channel>(io);
  return {std::make_shared<PipeEnd>(ba, ab, "pipe:a", "pipe:b"),
          std::make_shared<PipeEnd>(ab, ba, "pipe:b", "pipe:a")};
}

}  // namespace corbel::actor
