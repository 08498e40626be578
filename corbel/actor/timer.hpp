// One-shot timers that call a function on a loop thread after a duration; stoppable and re-armable
// from any thread. The callback should only deliver to actors.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "corbel/actor/task.hpp"

namespace corbel::actor {

namespace asio = boost::asio;

using Duration = std::chrono::nanoseconds;

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  // Creates a stopped timer.
  static std::shared_ptr<Timer> create(asio::io_context& io, Task callback);
  // Creates a timer and arms it for `after`.
  static std::shared_ptr<Timer> after(asio::io_context& io, Duration after, Task callback);

  // Arms the timer for `after` from now, replacing a pending expiry. True if one was pending.
  bool reset(Duration after);
  // Cancels a pending expiry. True if it was pending, i.e. the callback will not run for it.
  bool stop();
  bool pending() const;

  Timer(asio::io_context& io, Task callback) : timer_(io), callback_(std::move(callback)) {}

 private:
  void fire(std::uint64_t generation);

  mutable std::mutex mu_;
  asio::steady_timer timer_;
  Task callback_;
  std::uint64_t generation_ = 0;
  bool pending_ = false;
};

}  // namespace corbel::actor
