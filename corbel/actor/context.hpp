// Cancellable contexts: a tree in which cancelling a parent cancels every descendant.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace corbel::actor {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Callback = std::function<void()>;
  using Registration = std::uint64_t;

  // A root context, cancelled only by `cancel`.
  static std::shared_ptr<Context> root();
  // A child, cancelled with this context (at once if this one already is).
  std::shared_ptr<Context> child();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its descendants; later calls do nothing.
  void cancel();
  bool cancelled() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  // Callbacks run outside the context's lock, on the cancelling thread.
  Registration on_cancel(Callback fn);
  // Forgets a callback that has not run yet.
  void forget(Registration id);

  Context() = default;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  Registration next_id_ = 1;
  std::map<Registration, Callback> callbacks_;
  // Held, so that a descendant stays reachable from its ancestors' cancel even when the contexts
  // between them are no longer referenced elsewhere. The parent holds its children only weakly.
  std::shared_ptr<Context> parent_;
  Registration parent_registration_ = 0;
};

// Carries a context's cancel to Asio's per-operation cancellation: an operation bound to `slot()`
// ends with operation_aborted when the context (or an ancestor) is cancelled, and so does one bound
// after the cancel, which would otherwise wait for good. Create it, bind operations (one at a time)
// and destroy it on `executor`, a strand; the cancel itself may come from any thread.
//
//   ContextCancellation cancellation(ctx, co_await asio::this_coro::executor);
//   auto token = asio::bind_cancellation_slot(cancellation.slot(), asio::use_awaitable);
//   co_await socket.async_read_some(buffer, token);
class ContextCancellation {
 public:
  ContextCancellation(std::shared_ptr<Context> ctx, boost::asio::any_io_executor executor);
  ~ContextCancellation();
  ContextCancellation(const ContextCancellation&) = delete;
  ContextCancellation& operator=(const ContextCancellation&) = delete;

  // The slot for the operation about to start on the executor.
  boost::asio::cancellation_slot slot();

 private:
  struct State;

  // The emit runs on the executor, holding the state: it may still be queued after this object is
  // gone.
  static void post_emit(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::shared_ptr<Context> ctx_;
  Context::Registration registration_;
};

// Waits for `duration`; false when `ctx` was cancelled first (or already was). Call it from a
// coroutine that runs on a strand (tasks are spawned on strands), so a cancel cannot race the wait.
boost::asio::awaitable<bool> sleep_for(std::shared_ptr<Context> ctx,
                                       std::chrono::nanoseconds duration);

}  // namespace corbel::actor
