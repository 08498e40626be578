#include "corbel/actor/stream.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corbel::actor {

namespace asio = boost::asio;

// The stream runs its handlers on a loop thread, so the coroutine resumes right there.
asio::awaitable<types::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> into) {
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto initiation = [this, into](auto handler) {
    async_read_some(into, [handler = std::move(handler)](types::Result<std::size_t> n) mutable {
      std::move(handler)(std::move(n));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(types::Result<std::size_t>)>(std::move(initiation),
                                                                            asio::use_awaitable);
}

asio::awaitable<types::Status> Stream::write_all(std::span<const std::uint8_t> data) {
  auto initiation = [this, data](auto handler) {
    async_write_all(data, [handler = std::move(handler)](types::Status st) mutable {
      std::move(handler)(std::move(st));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(types::Status)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace corbel::actor
