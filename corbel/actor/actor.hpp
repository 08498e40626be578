// Actors: objects whose state changes only inside closures delivered to their mailbox, run one at a
// time, in delivery order, on the loop's threads.
//
// Back-pressure: `act(from, fn)` to an actor whose backlog has reached `kBackPressureThreshold`
// pauses `from` after its current closure until `fn` has run, so a slow actor slows the whole chain
// that feeds it, one link at a time. A paused sender waits on its receiver; the runtime keeps these
// wait-for edges and refuses only the pause that would close a cycle of them (the delivery is then
// queued without pausing), so pauses never deadlock. Deciding and ending a pause take one
// process-wide lock; a delivery below the threshold takes none.
//
// Parking: an actor may hold its own mailbox (`park`) until some event `resume`s it, without
// holding a thread. A mailbox runs only while it is neither paused nor parked; deliveries queue
// meanwhile.
//
// Hand-overs between actors: a delivery from one actor's turn to an idle actor with nothing queued
// runs at once on the sender's thread, nested in the sender's closure, instead of waiting in the
// loop's queue for a turn of its own (a few such turns deep at most). The receiver's order and
// exclusion are those of a queued turn; the sender goes on once the receiver's closure returns. So
// a closure must not hold a lock that the actors it delivers to may take.
//
// A closure that throws is a broken invariant: the process dies with the exception's message.
//
// An actor must not outlive the io_context it runs on.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "corbel/actor/handler_memory.hpp"
#include "corbel/actor/loop.hpp"
#include "corbel/actor/ring.hpp"
#include "corbel/actor/task.hpp"

namespace corbel::actor {

inline constexpr std::size_t kBackPressureThreshold = 128;

namespace detail {

template <typename R>
struct CompletionOf {
  using type = void(R);
};
template <>
struct CompletionOf<void> {
  using type = void();
};

// What `block` returns: the closure's result, or whether it ran at all.
template <typename R>
struct BlockResultOf {
  using type = std::optional<std::remove_cvref_t<R>>;
};
template <>
struct BlockResultOf<void> {
  using type = bool;
};

class TurnQueue;

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  explicit Mailbox(asio::io_context& io);
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox();

  // Returns the delivery's sequence number (see `withdraw`).
  std::uint64_t deliver(Task fn, std::shared_ptr<Mailbox> release);
  void deliver_from(Mailbox& from, Task fn);
  // Turns delivery `seq` into a no-op unless it has already been taken to run; false if it has.
  bool withdraw(std::uint64_t seq);
  void park();
  void resume();
  std::size_t backlog() const { return backlog_.load(std::memory_order_relaxed); }
  asio::io_context& io() { return io_; }

 private:
  struct Entry {
    Task fn;
    std::shared_ptr<Mailbox> release;  // a paused sender to let go once `fn` has run
  };
  // A wait-for edge: this mailbox is paused until `on` has run `count` of its deliveries.
  struct Wait {
    Mailbox* on;
    std::size_t count;
  };

  bool wait_on(Mailbox& receiver);
  bool reaches(const Mailbox& target);
  void released_by(Mailbox& receiver);
  // Under the lock: whether the mailbox now starts a turn (it has work, and nothing holds it).
  bool claim_turn_locked();
  // Outside the lock, after a claim: queues the turn. The thread it may wake takes the lock first
  // thing, so scheduling under it would have that thread wake, block and be woken once more.
  void take_turn();
  friend class TurnQueue;
  void run();
  // Runs a delivery at once, on this thread, in a turn claimed for it.
  void run_now(Task fn);
  // The loop went away with a run of this mailbox still due: drops what is queued.
  void abandon();

  asio::io_context& io_;
  TurnQueue& turns_;
  std::atomic<std::size_t> backlog_{0};  // the queue's size, read without the lock

  mutable std::mutex mu_;
  Ring<Entry> queue_;
  std::uint64_t taken_ = 0;   // deliveries taken off the queue so far
  bool running_ = false;      // a run is posted or running
  bool parked_ = false;       // held by `park` until `resume`
  std::size_t blockers_ = 0;  // the total count of `waits_`

  // Guarded by the process-wide pause lock.
  std::vector<Wait> waits_;
  std::uint64_t visited_ = 0;
};

// A thread outside the loop waiting for one delivery.
class Waiter {
 public:
  // Refuses (fatal) a thread of the mailbox's loop: the wait could hold the very thread the
  // delivery needs.
  explicit Waiter(Mailbox& mailbox);
  void deliver(Task fn) { seq_ = mailbox_.deliver(std::move(fn), nullptr); }
  // Called last by the delivered closure.
  void done();
  // Returns once the closure has called `done`, or once the loop has stopped before running it
  // (the delivery is then withdrawn, so it can never run later against the caller's dead stack).
  void wait();

 private:
  Mailbox& mailbox_;
  std::uint64_t seq_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace detail

// How far behind the actors of `io` are: the longest an actor with work waited for its turn
// lately, fading as time passes. A judgement about another party's silence allows for it.
std::chrono::nanoseconds loopLag(asio::io_context& io);

class Actor {
 public:
  explicit Actor(asio::io_context& io) : mailbox_(std::make_shared<detail::Mailbox>(io)) {}
  explicit Actor(Loop& loop) : Actor(loop.io()) {}
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Delivers `fn` to run on this actor.
  void act(Task fn) { mailbox_->deliver(std::move(fn), nullptr); }

  // Delivers `fn` from actor `from` (the caller's own actor), with back-pressure.
  void act(Actor& from, Task fn) { mailbox_->deliver_from(*from.mailbox_, std::move(fn)); }

  // Delivers `fn` from a thread outside the loop, with back-pressure: returns at once while fewer
  // than `ahead` deliveries wait in the mailbox, and otherwise waits for `fn` to run, so a producer
  // outside the loop keeps pace with the actor without a round trip per delivery. False when the
  // loop stopped before a waited-for `fn` ran.
  bool send(Task fn, std::size_t ahead) {
    if (backlog() < ahead) {
      act(std::move(fn));
      return true;
    }
    return block(std::move(fn));
  }

  // Delivers `fn` and waits for it to run; returns its result (for a void `fn`: true), or nothing
  // (false) when the loop stopped before it ran. For threads outside the loop only: on a loop
  // thread it is fatal. Allocates nothing beyond the delivery itself.
  template <typename F>
  typename detail::BlockResultOf<std::invoke_result_t<F&>>::type block(F fn) {
    using R = std::invoke_result_t<F&>;
    typename detail::BlockResultOf<R>::type result{};
    detail::Waiter waiter(*mailbox_);
    waiter.deliver([&fn, &result, &waiter] {
      if constexpr (std::is_void_v<R>) {
        fn();
        result = true;
      } else {
        result.emplace(fn());
      }
      waiter.done();
    });
    waiter.wait();
    return result;
  }

  // Delivers `fn`; the awaiting coroutine resumes with its result once it has run.
  template <typename F, typename Token = asio::use_awaitable_t<>>
  auto call(F fn, Token token = {}) {
    using R = std::invoke_result_t<F&>;
    using Signature = typename detail::CompletionOf<R>::type;
    return asio::async_initiate<Token, Signature>(
        [this](auto handler, F fn) {
          act([fn = std::move(fn), handler = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(handler);
            if constexpr (std::is_void_v<R>) {
              fn();
              asio::post(ex, std::move(handler));
            } else {
              asio::post(ex, [r = fn(), handler = std::move(handler)]() mutable {
                std::move(handler)(std::move(r));
              });
            }
          });
        },
        token, std::move(fn));
  }

  // Called from one of this actor's closures: the mailbox runs nothing more after it until
  // `resume`. Arrange the event that resumes only after parking, or a resume may come first and be
  // lost.
  void park() { mailbox_->park(); }
  // From any thread: lets a parked mailbox go on (a back-pressure pause may still hold it).
  void resume() { mailbox_->resume(); }

  std::size_t backlog() const { return mailbox_->backlog(); }
  asio::io_context& io() { return mailbox_->io(); }

 private:
  std::shared_ptr<detail::Mailbox> mailbox_;
};

}  // namespace corbel::actor
