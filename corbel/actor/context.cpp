#include "corbel/actor/context.hpp"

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

asio::awaitable<bool> sleep_for(std::shared_ptr<Context> ctx, std::chrono::nanoseconds duration) {
  // The timer is shared with the cancel callback, which may run on another thread after this frame
  // resumed; the callback posts the cancel to our strand, so it never races the wait itself.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, duration);
  // The registration goes with this frame however it ends: a frame destroyed unfinished (its loop
  // shut down) must not leave a callback holding a timer of that loop in a context that outlives
  // it.
  struct Registered {
    Context& ctx;
    Context::Registration id;
    ~Registered() { ctx.forget(id); }
  } registered{*ctx, ctx->on_cancel([timer] {
                 asio::post(timer->get_executor(), [timer] { timer->cancel(); });
               })};
  if (ctx->cancelled()) co_return false;
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ctx->cancelled() && !ec;
}

}  // namespace corbel::actor
