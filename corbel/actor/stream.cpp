#include "corbel/actor/stream.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corbel::actor {

namespace asio = boost::asio;

namespace {

// The initiation of one operation for an awaiting coroutine. `start` begins the operation with a
// stream handler. The result goes back to the coroutine's own executor (the stream completes on
// its strand, which is not the coroutine's), and the coroutine's cancellation slot cancels it.
template <typename Outcome, typename Start>
auto awaiting(Stream& stream, Start start) {
  return [&stream, start = std::move(start)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([&stream](asio::cancellation_type) { stream.cancel(); });
    auto ex = asio::prefer(asio::get_associated_executor(handler, stream.executor()),
                           asio::execution::outstanding_work.tracked);
    start([handler = std::move(handler), ex = std::move(ex)](Outcome outcome) mutable {
      asio::dispatch(ex, asio::append(std::move(handler), std::move(outcome)));
    });
  };
}

}  // namespace

asio::awaitable<types::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> into) {
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto initiation = awaiting<types::Result<std::size_t>>(
      *this, [this, into](ReadHandler done) { async_read_some(into, std::move(done)); });
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(types::Result<std::size_t>)>(std::move(initiation),
                                                                            asio::use_awaitable);
}

asio::awaitable<types::Status> Stream::write_all(std::span<const std::uint8_t> data) {
  auto initiation = awaiting<types::Status>(
      *this, [this, data](WriteHandler done) { async_write_all(data, std::move(done)); });
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(types::Status)>(
      std::move(initiation), asio::use_awaitable);
}

bool is_orderly_end(const types::Failure& failure) {
  return failure.is(std::error_code(boost::system::error_code(asio::error::eof))) ||
         failure.is(std::error_code(boost::system::error_code(asio::error::operation_aborted)));
}

}  // namespace corbel::actor
