// A stream that owns its strand: the public operations post to it, and the transport implements
// only strand-confined operations (`do_read_some`, `do_write_all`, `do_cancel`, `do_close`), as
// TLS, WebSocket and QUIC libraries require. The base keeps the deadline, the byte counts, the
// pending handlers and the memory of every posted handler, so a transport stays small.
#pragma once

#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "corbel/actor/deferring_executor.hpp"
#include "corbel/actor/handler_memory.hpp"
#include "corbel/actor/stream.hpp"

namespace corbel::actor {

// Owned by a shared_ptr (posted handlers keep the stream alive): create with std::make_shared.
class StrandStream : public Stream, public std::enable_shared_from_this<StrandStream> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  boost::asio::any_io_executor executor() const final { return strand_; }
  void async_read_some(std::span<std::uint8_t> into, ReadHandler done) final;
  void async_write_all(std::span<const std::uint8_t> data, WriteHandler done) final;
  void async_write_owned(types::PacketBuffer data, OwnedWriteHandler done) final;
  void close() final;
  types::Status set_deadline(std::optional<TimePoint> deadline) final;
  void cancel() final;

 protected:
  // A new strand on `io`.
  explicit StrandStream(boost::asio::io_context& io);
  // A given strand, e.g. shared by the streams of one connection.
  explicit StrandStream(Strand strand);

  // How the transport completes the operation it was handed, exactly once, on the strand: called
  // directly, or as an Asio completion handler (its executor is the strand, its allocator the
  // operation's memory). It keeps the stream alive until then.
  //
  // As a handler it is a continuation: it completes an operation the strand started, so one that
  // finished at once (data already there, a write the socket took whole) completes on the thread
  // that started it instead of waking another.
  template <typename Outcome>
  class Completion {
   public:
    using executor_type = DeferringExecutor<Strand>;
    using allocator_type = HandlerAllocator<void, StrandMemory>;
    executor_type get_executor() const noexcept { return stream_->completion_executor_; }
    allocator_type get_allocator() const noexcept { return allocator_type(memory_); }

    // Asio's form: `n` bytes (ignored for writes, which write all), or the error; a read at the
    // end of the stream completes with asio::error::eof.
    void operator()(const boost::system::error_code& ec, std::size_t n);

    friend bool asio_handler_is_continuation(Completion*) { return true; }

   private:
    friend class StrandStream;
    Completion(std::shared_ptr<StrandStream> stream, StrandMemory& memory)
        : stream_(std::move(stream)), memory_(memory) {}

    std::shared_ptr<StrandStream> stream_;
    mutable StrandMemory memory_;
  };
  using ReadDone = Completion<types::Result<std::size_t>>;
  using WriteDone = Completion<types::Status>;

  // The transport's operations; all run on the strand. A read or write started here completes
  // through its `done`; a pending one may be aborted by `do_cancel` or `do_close` (its error is
  // then reported as the reason it was aborted for).
  virtual void do_read_some(std::span<std::uint8_t> into, ReadDone done) = 0;
  virtual void do_write_all(std::span<const std::uint8_t> data, WriteDone done) = 0;
  // `data` is handed back to the writer once `done` ran; a transport that keeps the bytes longer
  // may swap it for another buffer. By default, a borrowed write of it.
  virtual void do_write_owned(types::PacketBuffer& data, WriteDone done);
  // Makes the pending read and write complete soon; the transport stays usable.
  virtual void do_cancel() = 0;
  // Makes the pending read and write complete soon, and releases the transport.
  virtual void do_close() = 0;

  const Strand& strand() const { return strand_; }

  // Runs `f` on the strand, with `memory` for the posted handler. Deferred: from a loop thread the
  // operation runs on that thread once its current handler returns, rather than waking another
  // thread (another CPU) for it.
  template <typename F>
  void post(StrandMemory& memory, F&& f) {
    boost::asio::defer(strand_, bind_memory(memory, std::forward<F>(f)));
  }

 private:
  // One operation handed to the transport.
  struct InFlight {
    bool active = false;
    boost::system::error_code aborted;  // why the base aborted it, if it did
  };

  void start_read();
  void start_write();
  void read_completed(const boost::system::error_code& ec, std::size_t n);
  void write_completed(const boost::system::error_code& ec);
  void finish_read(types::Result<std::size_t> outcome);
  void finish_write(types::Status outcome);
  void apply_deadline();
  void wait_until(TimePoint at);
  void timer_ended();
  void abort_pending(boost::system::error_code reason);
  void shut();

  Strand strand_;
  DeferringExecutor<Strand> completion_executor_{strand_};
  std::atomic<bool> closed_{false};

  // Written by the caller that starts the operation, then read on the strand.
  std::span<std::uint8_t> read_into_;
  ReadHandler read_handler_;
  std::span<const std::uint8_t> write_data_;
  WriteHandler write_handler_;
  types::PacketBuffer owned_;
  OwnedWriteHandler owned_handler_;
  bool write_owned_ = false;

  // The deadline asked for, taken by the one posted `apply_deadline` at a time.
  std::mutex deadline_mu_;
  std::optional<TimePoint> requested_deadline_;
  bool deadline_posted_ = false;

  // On the strand only.
  InFlight read_, write_;
  std::size_t write_size_ = 0;
  std::optional<TimePoint> deadline_;
  bool expired_ = false;
  // The timer keeps one wait while a deadline is set, so moving the deadline later costs nothing:
  // the wait ends early and waits again.
  boost::asio::steady_timer timer_;
  int timer_waits_ = 0;

  StrandMemory read_memory_, write_memory_, deadline_memory_, timer_memory_, control_memory_;
};

template <typename Outcome>
void StrandStream::Completion<Outcome>::operator()(const boost::system::error_code& ec,
                                                   std::size_t n) {
  std::shared_ptr<StrandStream> stream = std::move(stream_);
  if constexpr (std::is_same_v<Outcome, types::Status>) {
    stream->write_completed(ec);
  } else {
    stream->read_completed(ec, n);
  }
}

}  // namespace corbel::actor
