#include "corbel/actor/actor.hpp"

#include <boost/asio/bind_allocator.hpp>

namespace corbel::actor::detail {
namespace {

// Serialises the decision to pause a sender, so that no two actors pause on each other.
std::mutex pause_mu;

// Closures run per turn before the mailbox yields the thread to other actors.
constexpr int kBatch = 64;

}  // namespace

void Mailbox::deliver(Task fn, std::shared_ptr<Mailbox> release) {
  std::lock_guard lock(mu_);
  queue_.push({std::move(fn), std::move(release)});
  schedule_locked();
}

void Mailbox::deliver_from(Mailbox* from, Task fn) {
  if (from != nullptr && from != this && backlog() >= kBackPressureThreshold) {
    std::lock_guard pause(pause_mu);
    bool receiver_paused;
    {
      std::lock_guard lock(mu_);
      receiver_paused = blockers_ > 0;
    }
    if (!receiver_paused) {
      {
        std::lock_guard lock(from->mu_);
        ++from->blockers_;
      }
      deliver(std::move(fn), from->shared_from_this());
      return;
    }
  }
  deliver(std::move(fn), nullptr);
}

std::size_t Mailbox::backlog() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Mailbox::schedule_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  post_run();
}

void Mailbox::post_run() {
  asio::post(io_, bind_memory(run_memory_, [self = shared_from_this()] { self->run(); }));
}

void Mailbox::run() {
  for (int turn = 0; turn < kBatch; ++turn) {
    Entry entry;
    {
      std::lock_guard lock(mu_);
      if (blockers_ > 0) {
        parked_ = true;  // `scheduled_` stays set: deliveries wait for `unblock`
        return;
      }
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
      entry = queue_.pop();
    }
    entry.fn();
    if (entry.release) entry.release->unblock();
  }
  post_run();
}

void Mailbox::unblock() {
  std::lock_guard lock(mu_);
  if (--blockers_ == 0 && parked_) {
    parked_ = false;
    post_run();
  }
}

}  // namespace corbel::actor::detail
