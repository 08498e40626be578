// A one-shot event: set once from any thread, awaited by any number of waiters.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

namespace corbel::actor {

class Event {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Waiters whose handler has no executor of its own complete on `executor`.
  explicit Event(boost::asio::any_io_executor executor);
  // Waits still pending end with operation_aborted.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and ends every wait; later calls do nothing. Safe from any thread.
  void set();
  bool is_set() const;

  // Completes with success once the event is set (through the handler's executor, never inside
  // this call), or with operation_aborted when the operation's cancellation slot is emitted first.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, const std::shared_ptr<State>& state,
           const boost::asio::any_io_executor& fallback) {
          boost::asio::any_io_executor executor =
              boost::asio::get_associated_executor(handler, fallback);
          start(state, std::move(executor), Handler(std::move(handler)));
        },
        token, state_, executor_);
  }

  // async_wait for coroutines: throws system_error(operation_aborted) when cancelled, so that in
  // `co_await (event.wait() || timer.async_wait(use_awaitable))` the timer ends the wait.
  boost::asio::awaitable<void> wait();

 private:
  struct State;

  static void start(const std::shared_ptr<State>& state, boost::asio::any_io_executor executor,
                    Handler handler);

  boost::asio::any_io_executor executor_;
  // Shared with the cancellation handlers of pending waits, which may outlive the event.
  std::shared_ptr<State> state_;
};

}  // namespace corbel::actor
