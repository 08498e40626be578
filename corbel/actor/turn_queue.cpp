#include "corbel/actor/turn_queue.hpp"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/cores.hpp"

namespace corbel::actor::detail {
namespace {

// Turns one drain runs before it lets the scheduler poll the reactor and run other handlers.
constexpr int kTurnsPerDrain = 16;

// The queue whose drain this thread is running, if any.
thread_local const TurnQueue* draining = nullptr;

}  // namespace

TurnQueue::TurnQueue(asio::execution_context& context)
    : asio::execution_context::service(context),
      io_(static_cast<asio::io_context&>(context)),
      max_drains_(loopThreads()) {}

TurnQueue::~TurnQueue() {
  abandon_queued();
}

void TurnQueue::schedule(std::shared_ptr<Mailbox> mailbox) {
  std::unique_lock lock(mu_);
  ready_.push({std::move(mailbox), std::chrono::steady_clock::now()});
  // Drains held inside a turn (a closure that blocks) do not count: others must go on meanwhile.
  if (shut_ || drains_ - busy_ >= std::min(max_drains_, ready_.size())) return;
  // A single hand-over from a loop thread is left to that thread: waking another would move the
  // work to another CPU for one turn and back. More waiting work wakes a thread at once.
  const bool wake = ready_.size() > 1;
  // From a turn of this thread's drain, which takes the mailbox after the turn: another drain
  // would only find the queue empty, and queued beside the reactor it would wake a thread.
  if (!wake && draining == this) return;
  ++drains_;
  HandlerMemory& memory = next_drain_memory();
  // The thread the post wakes takes the lock first thing: posting while holding it would have
  // that thread wake, block on the lock and be woken once more.
  lock.unlock();
  post_drain(memory, wake);
}

bool TurnQueue::in_turn_here() const {
  return draining == this;
}

HandlerMemory& TurnQueue::next_drain_memory() {
  return drain_memory_[next_memory_++ % drain_memory_.size()];
}

void TurnQueue::post_drain(HandlerMemory& memory, bool wake) {
  auto run = bind_memory(memory, [this] { drain(); });
  if (wake) {
    asio::post(io_, std::move(run));
  } else {
    asio::defer(io_, std::move(run));  // from outside the loop, the same as a post
  }
}

void TurnQueue::drain() {
  const TurnQueue* const outer = std::exchange(draining, this);
  struct restore {
    const TurnQueue* outer;
    ~restore() { draining = outer; }
  } restoring{outer};
  std::unique_lock lock(mu_);
  for (int turn = 0; turn < kTurnsPerDrain; ++turn) {
    if (ready_.empty()) {
      --drains_;
      return;
    }
    // A stopped loop runs nothing more; the drain stays posted for a restart.
    if (turn > 0 && io_.stopped()) break;
    auto [mailbox, since] = ready_.pop();
    const auto now = std::chrono::steady_clock::now();
    note_wait(now, now - since);
    ++busy_;
    lock.unlock();
    mailbox->run();
    mailbox.reset();  // outside the lock: the last owner's closures may deliver as they go
    lock.lock();
    --busy_;
  }
  HandlerMemory& memory = next_drain_memory();
  lock.unlock();
  post_drain(memory, /*wake=*/false);
}

void TurnQueue::note_wait(std::chrono::steady_clock::time_point now,
                          std::chrono::nanoseconds waited) {
  lag_ = std::max(waited, lag_ - (now - lag_at_));
  lag_at_ = now;
}

std::chrono::nanoseconds TurnQueue::lag() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  return std::max(std::chrono::nanoseconds{}, lag_ - (now - lag_at_));
}

void TurnQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  abandon_queued();
}

// One at a time and outside the lock: a dropped closure may deliver to another actor on its way.
void TurnQueue::abandon_queued() {
  for (;;) {
    std::shared_ptr<Mailbox> mailbox;
    {
      std::lock_guard lock(mu_);
      if (ready_.empty()) return;
      mailbox = ready_.pop().mailbox;
    }
    mailbox->abandon();
  }
}

}  // namespace corbel::actor::detail
