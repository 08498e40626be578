// The byte stream of one link. Transports produce streams; the link handshake and the routing
// layer consume them and know no transport.
//
// Contract:
// - One reader and one writer at a time; `close` and `set_read_deadline` may be called from any
//   thread at any time.
// - `read_some` completes with at least one byte, or fails: end of stream (asio::error::eof), a
//   passed read deadline (asio::error::timed_out) or a closed stream
//   (asio::error::operation_aborted once `close` was called locally).
// - `write_all` completes when every byte has been handed to the transport, or fails.
// - After `close`, pending and later reads and writes fail; closing twice is harmless.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corbel/types/error.hpp"

namespace corbel::actor {

class Stream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Stream() = default;

  virtual boost::asio::awaitable<types::Result<std::size_t>> read_some(
      std::span<std::uint8_t> into) = 0;
  virtual boost::asio::awaitable<types::Status> write_all(std::span<const std::uint8_t> data) = 0;
  virtual void close() = 0;
  // Reads fail with timed_out once `deadline` passes; no value clears the deadline.
  virtual void set_read_deadline(std::optional<TimePoint> deadline) = 0;
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;
};

}  // namespace corbel::actor
