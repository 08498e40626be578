#include "corbel/actor/strand_stream.hpp"

#include <boost/asio/error.hpp>

namespace corbel::actor {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

types::Failure failure(error_code ec) {
  return types::Failure::system(std::error_code(ec));
}

}  // namespace

StrandStream::StrandStream(asio::io_context& io) : StrandStream(asio::make_strand(io)) {}

StrandStream::StrandStream(Strand strand) : strand_(std::move(strand)), timer_(strand_) {}

// The handler goes into its member before the post, which publishes it to the strand; the strand
// reads it only once the posted start runs.
void StrandStream::async_read_some(std::span<std::uint8_t> into, ReadHandler done) {
  read_into_ = into;
  read_handler_ = std::move(done);
  post(read_memory_, [self = shared_from_this()] { self->start_read(); });
}

void StrandStream::async_write_all(std::span<const std::uint8_t> data, WriteHandler done) {
  write_data_ = data;
  write_handler_ = std::move(done);
  write_owned_ = false;
  post(write_memory_, [self = shared_from_this()] { self->start_write(); });
}

void StrandStream::async_write_owned(types::PacketBuffer data, OwnedWriteHandler done) {
  owned_ = std::move(data);
  owned_handler_ = std::move(done);
  write_owned_ = true;
  post(write_memory_, [self = shared_from_this()] { self->start_write(); });
}

void StrandStream::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  post(control_memory_, [self = shared_from_this()] { self->shut(); });
}

types::Status StrandStream::set_deadline(std::optional<TimePoint> deadline) {
  if (closed_.load(std::memory_order_acquire)) return failure(asio::error::operation_aborted);
  {
    std::lock_guard lock(deadline_mu_);
    requested_deadline_ = deadline;
    if (deadline_posted_) return types::Status::success();  // the posted one takes this value
    deadline_posted_ = true;
  }
  post(deadline_memory_, [self = shared_from_this()] { self->apply_deadline(); });
  return types::Status::success();
}

void StrandStream::cancel() {
  post(control_memory_,
       [self = shared_from_this()] { self->abort_pending(asio::error::operation_aborted); });
}

void StrandStream::do_write_owned(types::PacketBuffer& data, WriteDone done) {
  do_write_all(data.bytes(), std::move(done));
}

void StrandStream::start_read() {
  if (closed_.load(std::memory_order_acquire)) {
    return finish_read(failure(asio::error::operation_aborted));
  }
  if (expired_) return finish_read(failure(asio::error::timed_out));
  read_ = {true, {}};
  do_read_some(read_into_, ReadDone(shared_from_this(), read_memory_));
}

void StrandStream::start_write() {
  if (closed_.load(std::memory_order_acquire)) {
    return finish_write(failure(asio::error::operation_aborted));
  }
  if (expired_) return finish_write(failure(asio::error::timed_out));
  write_ = {true, {}};
  if (write_owned_) {
    write_size_ = owned_.size();
    do_write_owned(owned_, WriteDone(shared_from_this(), write_memory_));
  } else {
    write_size_ = write_data_.size();
    do_write_all(write_data_, WriteDone(shared_from_this(), write_memory_));
  }
}

// The counters count what the transport moved. After a local close every operation fails alike,
// whatever the transport reported; an operation the base aborted fails for the reason it was
// aborted for, unless the transport finished it first.
void StrandStream::read_completed(const error_code& ec, std::size_t n) {
  read_.active = false;
  if (!ec) count_read(n);
  if (closed_.load(std::memory_order_acquire)) {
    return finish_read(failure(asio::error::operation_aborted));
  }
  if (ec) return finish_read(failure(read_.aborted ? read_.aborted : ec));
  finish_read(n);
}

void StrandStream::write_completed(const error_code& ec) {
  write_.active = false;
  if (!ec) count_written(write_size_);
  if (closed_.load(std::memory_order_acquire)) {
    return finish_write(failure(asio::error::operation_aborted));
  }
  if (ec) return finish_write(failure(write_.aborted ? write_.aborted : ec));
  finish_write(types::Status::success());
}

// The handler leaves its member before it runs, so that it may start the next operation.
void StrandStream::finish_read(types::Result<std::size_t> outcome) {
  ReadHandler done = std::move(read_handler_);
  done(std::move(outcome));
}

void StrandStream::finish_write(types::Status outcome) {
  if (write_owned_) {
    OwnedWriteHandler done = std::move(owned_handler_);
    done(std::move(outcome), std::move(owned_));
  } else {
    WriteHandler done = std::move(write_handler_);
    done(std::move(outcome));
  }
}

void StrandStream::apply_deadline() {
  {
    std::lock_guard lock(deadline_mu_);
    deadline_ = requested_deadline_;
    deadline_posted_ = false;
  }
  expired_ = false;
  if (!deadline_ || closed_.load(std::memory_order_acquire)) return;  // a waiting timer idles
  if (*deadline_ <= TimePoint::clock::now()) {
    expired_ = true;
    return abort_pending(asio::error::timed_out);
  }
  // A wait that ends first finds the deadline moved and waits again.
  if (timer_waits_ == 0 || timer_.expiry() > *deadline_) wait_until(*deadline_);
}

void StrandStream::wait_until(TimePoint at) {
  ++timer_waits_;
  timer_.expires_at(at);  // ends a pending wait, which then finds this one
  timer_.async_wait(
      bind_memory(timer_memory_, [self = shared_from_this()](error_code) { self->timer_ended(); }));
}

void StrandStream::timer_ended() {
  if (--timer_waits_ > 0 || !deadline_ || expired_ || closed_.load(std::memory_order_acquire)) {
    return;
  }
  if (*deadline_ > TimePoint::clock::now()) return wait_until(*deadline_);
  expired_ = true;
  abort_pending(asio::error::timed_out);
}

void StrandStream::abort_pending(error_code reason) {
  bool aborted = false;
  for (InFlight* op : {&read_, &write_}) {
    if (op->active && !op->aborted) {
      op->aborted = reason;
      aborted = true;
    }
  }
  if (aborted) do_cancel();
}

void StrandStream::shut() {
  timer_.cancel();
  do_close();
}

}  // namespace corbel::actor
