// The byte stream of one link. Transports produce streams; the link handshake and the routing
// layer consume them and know no transport.
//
// Contract:
// - Every operation runs on the stream's strand (`executor()`); callers on any thread post to it,
//   so `close`, `cancel` and `set_deadline` may be called from any thread at any time. One reader
//   and one writer at a time.
// - A read completes with at least one byte, or fails: end of stream (asio::error::eof), a passed
//   deadline (asio::error::timed_out), `cancel` or a local close (asio::error::operation_aborted).
// - A write completes when every byte has been handed to the transport, or fails.
// - After `close`, pending and later reads and writes fail; closing twice is harmless.
// - Completion handlers run on the strand, never inside the call that started the operation. A
//   stream keeps the memory of its one read and one write in flight, so steady callback-driven
//   reading and writing allocates nothing.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corbel/actor/task.hpp"
#include "corbel/types/byte_pool.hpp"
#include "corbel/types/error.hpp"
#include "corbel/types/packet_buffer.hpp"

namespace corbel::actor {

class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ReadHandler = Callback<void(types::Result<std::size_t>)>;
  using WriteHandler = Callback<void(types::Status)>;
  using OwnedWriteHandler = Callback<void(types::Status, types::PacketBuffer)>;

  virtual ~Stream() = default;

  // The strand every operation of this stream runs on; completion handlers run there too.
  virtual boost::asio::any_io_executor executor() const = 0;

  virtual void async_read_some(std::span<std::uint8_t> into, ReadHandler done) = 0;
  // `data` must stay valid until `done` runs.
  virtual void async_write_all(std::span<const std::uint8_t> data, WriteHandler done) = 0;
  // Writes the packet of `data`, whose buffer it takes and hands back (emptied or not, capacity
  // kept) with the result, so that a transport that keeps pointers into unacknowledged data needs
  // no copy.
  virtual void async_write_owned(types::PacketBuffer data, OwnedWriteHandler done) = 0;
  virtual void close() = 0;
  // One deadline for reads and writes: once it passes, pending and later operations fail with
  // asio::error::timed_out until a new deadline (or none) is set. Fails on a closed stream.
  virtual types::Status set_deadline(std::optional<TimePoint> deadline) = 0;
  // Aborts the pending read and write (operation_aborted); the stream stays usable.
  virtual void cancel() = 0;
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;

  std::uint64_t bytes_read() const { return rx_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_written() const { return tx_.load(std::memory_order_relaxed); }

  // The same operations for coroutines (a handshake, a test); each call costs a coroutine frame.
  // The coroutine resumes on its own executor. When the awaiting coroutine's cancellation slot
  // fires (e.g. the losing side of `read_some(b) || timer.async_wait(...)`), the stream's pending
  // operations are cancelled: the read and the write. Such a race runs on a strand of its own, as
  // Asio's cancellation slots are not thread-safe.
  boost::asio::awaitable<types::Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  boost::asio::awaitable<types::Status> write_all(std::span<const std::uint8_t> data);

 protected:
  void count_read(std::size_t n) { rx_.fetch_add(n, std::memory_order_relaxed); }
  void count_written(std::size_t n) { tx_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> rx_{0}, tx_{0};
};

// End of stream (asio::error::eof) or the stream's own close (operation_aborted after close):
// the orderly ways a link ends, in one place.
bool is_orderly_end(const types::Failure& failure);

}  // namespace corbel::actor
