/*
 * Cancellation travels down the tree through plain callbacks: a child registers one with its
 * parent, and cancelling takes the callbacks out under the lock, then runs them after releasing
 * it. ContextCancellation registers the same way but turns its callback into a signal emit posted
 * to its executor, and sleep_for uses that to cut a timer wait short. Callbacks hold their targets
 * weakly, so one that finds its target gone does nothing.
 */
#include "corbel/actor/context.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace corbel::actor {

namespace asio = boost::asio;

std::shared_ptr<Context> Context::root() {
  return std::make_shared<Context>();
}

std::shared_ptr<Context> Context::child() {
  auto c = std::make_shared<Context>();
  c->parent_ = shared_from_this();
  // If this context is already cancelled, the callback runs right here and the registration is 0.
  // Ids start at 1, so the destructor's forget(0) erases nothing.
  c->parent_registration_ = on_cancel([weak = std::weak_ptr<Context>(c)] {
    if (auto alive = weak.lock()) alive->cancel();
  });
  return c;
}

Context::~Context() {
  if (parent_) parent_->forget(parent_registration_);
}

void Context::cancel() {
  std::map<Registration, Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // With the map emptied and the lock released, a callback may itself call on_cancel or forget
    // without deadlock.
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Context::Registration Context::on_cancel(Callback fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      const Registration id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::forget(Registration id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

struct ContextCancellation::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool emitted = false;  // on the executor only
};

ContextCancellation::ContextCancellation(std::shared_ptr<Context> ctx,
                                         asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))),
      ctx_(std::move(ctx)),
      registration_(ctx_->on_cancel([weak = std::weak_ptr<State>(state_)] {
        if (auto state = weak.lock()) post_emit(std::move(state));
      })) {}

ContextCancellation::~ContextCancellation() {
  ctx_->forget(registration_);
}

asio::cancellation_slot ContextCancellation::slot() {
  // An emit with no operation bound is lost, so an operation bound after it gets one of its own,
  // which runs once the operation has started.
  if (state_->emitted) post_emit(state_);
  return state_->signal.slot();
}

void ContextCancellation::post_emit(std::shared_ptr<State> state) {
  // Bound before `state` is moved into the handler, as argument evaluation order is unspecified;
  // the handler then keeps the executor alive.
  auto& executor = state->executor;
  asio::post(executor, [state = std::move(state)] {
    state->emitted = true;
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<bool> sleep_for(std::shared_ptr<Context> ctx, std::chrono::nanoseconds duration) {
  if (ctx->cancelled()) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  ContextCancellation cancellation(ctx, executor);
  asio::steady_timer timer(executor, duration);
  boost::system::error_code ec;
  auto token = asio::bind_cancellation_slot(cancellation.slot(),
                                            asio::redirect_error(asio::use_awaitable, ec));
  co_await timer.async_wait(token);
  // A cancel can land after the timer expired with `ec` clear, so the context is checked again.
  co_return !ctx->cancelled() && !ec;
}

}  // namespace corbel::actor
