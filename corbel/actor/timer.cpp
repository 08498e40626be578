/*
 * Runs a callback once per arming, using a generation number to tell the current wait from
 * replaced ones. `reset` and `stop` raise the number under `mu_`, and `fire` ignores a wait that
 * carries an older one.
 */
#include "corbel/actor/timer.hpp"

namespace corbel::actor {

std::shared_ptr<Timer> Timer::create(asio::io_context& io, Task callback) {
  return std::make_shared<Timer>(io, std::move(callback));
}

std::shared_ptr<Timer> Timer::after(asio::io_context& io, Duration after, Task callback) {
  auto timer = create(io, std::move(callback));
  timer->reset(after);
  return timer;
}

bool Timer::reset(Duration after) {
  std::lock_guard lock(mu_);
  const bool was_pending = pending_;
  pending_ = true;
  const std::uint64_t generation = ++generation_;
  timer_.expires_after(
      after);  // aborts a pending wait, whose handler then finds a newer generation
  // The captured pointer keeps the timer alive until the wait ends. The error is ignored, as the
  // generation decides.
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code&) {
    self->fire(generation);
  });
  return was_pending;
}

bool Timer::stop() {
  std::lock_guard lock(mu_);
  if (!pending_) return false;
  pending_ = false;
  ++generation_;
  timer_.cancel();
  return true;
}

bool Timer::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void Timer::fire(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !pending_) return;
    pending_ = false;
  }
  // Called unlocked, so the callback may itself call `reset` or `stop`.
  callback_();
}

}  // namespace corbel::actor
