// Ties an operation that has no cancellation slot of its own (a resolve, a connect, a proxy's
// negotiation, a back-off wait) to a context, and optionally to a time limit: while the guard
// lives, cancelling the context, or the limit passing, runs `stop` on the operation's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "corbel/actor/context.hpp"

namespace ostrelld::core {

class cancelGuard {
 public:
  // `stop` must keep alive what it touches: it may run after the guard is gone.
  cancelGuard(std::shared_ptr<corbel::actor::Context> ctx, boost::asio::any_io_executor executor,
              std::function<void()> stop)
      : ctx_(std::move(ctx)) {
    registration_ =
        ctx_->on_cancel([executor = std::move(executor), stop = std::move(stop)]() mutable {
          boost::asio::post(executor, std::move(stop));
        });
  }
  ~cancelGuard() { ctx_->forget(registration_); }
  cancelGuard(const cancelGuard&) = delete;
  cancelGuard& operator=(const cancelGuard&) = delete;

 private:
  std::shared_ptr<corbel::actor::Context> ctx_;
  corbel::actor::Context::Registration registration_;
};

// A cancelGuard with a time limit. Create, test and destroy it on `executor`, a strand, where the
// timer runs too: `expired` then tells whether the limit is what stopped the operation.
class deadlineGuard {
 public:
  deadlineGuard(std::shared_ptr<corbel::actor::Context> ctx, boost::asio::any_io_executor executor,
                std::chrono::nanoseconds timeout, std::function<void()> stop)
      : timer_(executor, timeout), guard_(std::move(ctx), executor, stop) {
    timer_.async_wait(
        [expired = expired_, stop = std::move(stop)](const boost::system::error_code& ec) {
          if (ec) return;
          *expired = true;
          stop();
        });
  }
  ~deadlineGuard() { timer_.cancel(); }
  deadlineGuard(const deadlineGuard&) = delete;
  deadlineGuard& operator=(const deadlineGuard&) = delete;

  bool expired() const { return *expired_; }

 private:
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
  boost::asio::steady_timer timer_;
  cancelGuard guard_;
};

// Connects `socket` (TCP or a local stream socket) within `timeout`, unless `ctx` ends first: the
// error then is timed_out or operation_aborted. Run it on a strand.
template <typename Socket>
boost::asio::awaitable<boost::system::error_code> connectWithin(
    std::shared_ptr<corbel::actor::Context> ctx, std::shared_ptr<Socket> socket,
    typename Socket::endpoint_type target, std::chrono::nanoseconds timeout) {
  // Named: g++ 12 destroys temporaries in a full expression holding co_await twice.
  const auto executor = co_await boost::asio::this_coro::executor;
  const deadlineGuard bound(ctx, executor, timeout, [socket] {
    boost::system::error_code ignored;
    socket->cancel(ignored);
  });
  if (ctx->cancelled()) co_return boost::asio::error::operation_aborted;
  auto [ec] =
      co_await socket->async_connect(target, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::operation_aborted && bound.expired()) {
    ec = boost::asio::error::timed_out;
  }
  co_return ec;
}

}  // namespace ostrelld::core
