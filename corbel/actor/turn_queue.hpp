// The mailboxes of one io_context that have work, in the order they got it, and the handlers that
// run their turns. A handler (a drain) runs turn after turn of different mailboxes before it goes
// back to Asio's scheduler, so a busy loop polls its reactor once per many turns, not once per
// turn, and a hand-over between actors costs a queue push, not a post and a wake-up. Another
// drain starts only while more mailboxes wait than drains look for work, and never more of those
// than the hardware has threads.
#pragma once

#include <array>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "corbel/actor/handler_memory.hpp"
#include "corbel/actor/ring.hpp"

namespace corbel::actor::detail {

namespace asio = boost::asio;

class Mailbox;

class TurnQueue : public asio::execution_context::service {
 public:
  using key_type = TurnQueue;
  static inline asio::execution_context::id id;

  explicit TurnQueue(asio::execution_context& context);
  ~TurnQueue() override;

  // Queues a turn of `mailbox`, which has work and no turn queued or running.
  void schedule(std::shared_ptr<Mailbox> mailbox);

  // Whether this thread is running one of this queue's turns.
  bool in_turn_here() const;

  // How far behind the loop is: the longest a mailbox with work waited for its turn lately. The
  // figure held falls as time passes, so a backlog that has cleared fades away.
  std::chrono::nanoseconds lag();

 private:
  // The io_context is going away: every queued mailbox drops its deliveries.
  void shutdown() override;
  // Under the lock: the operation memory for the next posted drain.
  HandlerMemory& next_drain_memory();
  // Outside the lock. Without `wake`, a loop thread runs the drain itself once its current handler
  // returns, instead of waking another thread for it.
  void post_drain(HandlerMemory& memory, bool wake);
  void drain();
  void abandon_queued();
  // Under the lock: a mailbox waited `waited` for its turn.
  void note_wait(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds waited);

  struct Queued {
    std::shared_ptr<Mailbox> mailbox;
    std::chrono::steady_clock::time_point since;
  };

  asio::io_context& io_;
  const std::size_t max_drains_;
  std::mutex mu_;
  // Posted drains take their operation memory from here in turn: a drain posted by a thread
  // outside the loop, or run on another loop thread, would otherwise allocate.
  std::array<HandlerMemory, 4> drain_memory_;
  std::size_t next_memory_ = 0;
  Ring<Queued> ready_;
  std::chrono::nanoseconds lag_{};  // as of lag_at_
  std::chrono::steady_clock::time_point lag_at_{};
  std::size_t drains_ = 0;  // posted or running
  std::size_t busy_ = 0;    // running a turn
  bool shut_ = false;
};

}  // namespace corbel::actor::detail
