#include "corbel/actor/pipe.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <mutex>
#include <vector>

#include "corbel/actor/strand_stream.hpp"

namespace corbel::actor {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class PipeEnd;

// One direction of the pipe: what the writer wrote and the reader has not taken yet. The writer
// appends on its strand and the reader takes on its own; the lock is held only for the copy.
struct Channel {
  std::mutex mu;
  std::vector<std::uint8_t> buffer;  // unread from `offset` on
  std::size_t offset = 0;
  error_code end;            // once set: eof (the writer closed) or operation_aborted (the reader)
  bool wake_posted = false;  // the reader has a wake-up on its way
  std::weak_ptr<PipeEnd> reader;
};

class PipeEnd final : public StrandStream {
 public:
  PipeEnd(asio::io_context& io, std::shared_ptr<Channel> in, std::shared_ptr<Channel> out,
          std::string local, std::string remote)
      : StrandStream(io),
        in_(std::move(in)),
        out_(std::move(out)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  // Nothing on the strand refers to this end any more; the other end still learns of the end.
  ~PipeEnd() override { end_channels(); }

  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }

 private:
  void do_read_some(std::span<std::uint8_t> into, ReadDone done) override {
    into_ = into;
    waiting_.emplace(std::move(done));
    take();
  }

  // Never waits: the bytes join the other end's buffer, which grows.
  void do_write_all(std::span<const std::uint8_t> data, WriteDone done) override {
    std::shared_ptr<PipeEnd> reader;
    error_code ec;
    {
      std::lock_guard lock(out_->mu);
      if (out_->end) {
        ec = asio::error::operation_aborted;  // the reader closed
      } else {
        out_->buffer.insert(out_->buffer.end(), data.begin(), data.end());
        reader = wake_locked(*out_);
      }
    }
    if (reader) reader->post_wake();
    done(ec, data.size());
  }

  void do_cancel() override {
    if (!waiting_) return;
    complete(asio::error::operation_aborted, 0);
  }

  void do_close() override {
    end_channels();
    take();
  }

  // Drops what the other end wrote and refuses more; the other end reads the rest, then eof.
  void end_channels() {
    {
      std::lock_guard lock(in_->mu);
      if (!in_->end) in_->end = asio::error::operation_aborted;
      in_->buffer.clear();
      in_->offset = 0;
    }
    std::shared_ptr<PipeEnd> reader;
    {
      std::lock_guard lock(out_->mu);
      if (out_->end) return;
      out_->end = asio::error::eof;
      reader = wake_locked(*out_);
    }
    if (reader) reader->post_wake();
  }

  // The reader of `c` to wake, unless a wake-up is on its way or it is gone.
  static std::shared_ptr<PipeEnd> wake_locked(Channel& c) {
    if (c.wake_posted) return nullptr;
    std::shared_ptr<PipeEnd> reader = c.reader.lock();
    c.wake_posted = reader != nullptr;
    return reader;
  }

  void post_wake() {
    post(wake_memory_, [self = std::static_pointer_cast<PipeEnd>(shared_from_this())] {
      {
        std::lock_guard lock(self->in_->mu);
        self->in_->wake_posted = false;
      }
      self->take();
    });
  }

  // Completes the waiting read if bytes or the end of the channel are there.
  void take() {
    if (!waiting_) return;
    error_code ec;
    std::size_t n = 0;
    {
      std::lock_guard lock(in_->mu);
      Channel& c = *in_;
      if (c.offset < c.buffer.size()) {
        n = std::min(into_.size(), c.buffer.size() - c.offset);
        std::memcpy(into_.data(), c.buffer.data() + c.offset, n);
        c.offset += n;
        if (c.offset == c.buffer.size()) {
          c.buffer.clear();  // keeps the capacity
          c.offset = 0;
        }
      } else if (c.end) {
        ec = c.end;
      } else {
        return;
      }
    }
    complete(ec, n);
  }

  void complete(error_code ec, std::size_t n) {
    ReadDone done = std::move(*waiting_);
    waiting_.reset();
    done(ec, n);
  }

  std::shared_ptr<Channel> in_, out_;
  std::string local_, remote_;
  std::span<std::uint8_t> into_;
  std::optional<ReadDone> waiting_;  // the read that waits for bytes
  StrandMemory wake_memory_;         // one wake-up on its way at a time
};

}  // namespace

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_pipe(asio::io_context& io) {
  auto ab = std::make_shared<Channel>();
  auto ba = std::make_shared<Channel>();
  auto a = std::make_shared<PipeEnd>(io, ba, ab, "pipe:a", "pipe:b");
  auto b = std::make_shared<PipeEnd>(io, ab, ba, "pipe:b", "pipe:a");
  ab->reader = b;
  ba->reader = a;
  return {a, b};
}

}  // namespace corbel::actor
