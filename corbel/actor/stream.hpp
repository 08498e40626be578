// The byte stream of one link. Transports produce streams; the link handshake and the routing
// layer consume them and know no transport.
//
// Contract:
// - One reader and one writer at a time; `close` and `set_read_deadline` may be called from any
//   thread at any time.
// - A read completes with at least one byte, or fails: end of stream (asio::error::eof), a
//   passed read deadline (asio::error::timed_out) or a closed stream
//   (asio::error::operation_aborted once `close` was called locally).
// - A write completes when every byte has been handed to the transport, or fails.
// - After `close`, pending and later reads and writes fail; closing twice is harmless.
// - Completion handlers run on a loop thread, never inside the call that started the operation.
//   A stream keeps the memory of its one read and one write in flight, so steady callback-driven
//   reading and writing allocates nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corbel/actor/task.hpp"
#include "corbel/types/error.hpp"

namespace corbel::actor {

class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ReadHandler = Callback<void(types::Result<std::size_t>)>;
  using WriteHandler = Callback<void(types::Status)>;

  virtual ~Stream() = default;

  virtual void async_read_some(std::span<std::uint8_t> into, ReadHandler done) = 0;
  // `data` must stay valid until `done` runs.
  virtual void async_write_all(std::span<const std::uint8_t> data, WriteHandler done) = 0;
  virtual void close() = 0;
  // Reads fail with timed_out once `deadline` passes; no value clears the deadline.
  virtual void set_read_deadline(std::optional<TimePoint> deadline) = 0;
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;

  // The same operations for coroutines (a handshake, a test); each call costs a coroutine frame.
  boost::asio::awaitable<types::Result<std::size_t>> read_some(std::span<std::uint8_t> into);
  boost::asio::awaitable<types::Status> write_all(std::span<const std::uint8_t> data);
};

}  // namespace corbel::actor
