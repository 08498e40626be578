// Ties an operation that has no cancellation slot of its own (a resolve, a connect with a time-out,
// a back-off wait) to a context: while the guard lives, cancelling the context runs `stop` on the
// operation's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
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

}  // namespace ostrelld::core
