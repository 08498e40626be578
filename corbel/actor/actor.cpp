#include "corbel/actor/actor.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "corbel/actor/turn_queue.hpp"
#include "corbel/types/fatal.hpp"

namespace corbel::actor::detail {
namespace {

// Closures run per turn before the mailbox yields the thread to other actors.
constexpr int kBatch = 64;

// How often a waiting `block` looks whether the loop has stopped under it.
constexpr auto kStopPoll = std::chrono::milliseconds(10);

// How many hand-overs run at once, one nested in the other, before the next one waits for a turn:
// a packet's way through a node takes about this many, and the stack stays small.
constexpr int kMaxNested = 8;
thread_local int nested = 0;

void run_closure(Task& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    types::fatal(e.what());
  } catch (...) {
    types::fatal("an actor's closure threw something that is not a std::exception");
  }
}

// The wait-for graph's lock and the walk's scratch memory. Never destroyed: mailboxes may still
// release their senders while static objects are torn down.
struct Pauses {
  std::mutex mu;
  std::uint64_t epoch = 0;      // marks the mailboxes one walk has visited
  std::vector<Mailbox*> stack;  // keeps its capacity from walk to walk
};

Pauses& pauses() {
  static Pauses* const instance = new Pauses;
  return *instance;
}

}  // namespace

Mailbox::Mailbox(asio::io_context& io) : io_(io), turns_(asio::use_service<TurnQueue>(io)) {}

Mailbox::~Mailbox() {
  // Only a mailbox that stopped draining (parked, or torn down with its loop) goes away with
  // deliveries queued: their paused senders go on.
  while (!queue_.empty()) {
    Entry entry = queue_.pop();
    if (entry.release) entry.release->released_by(*this);
  }
}

std::uint64_t Mailbox::deliver(Task fn, std::shared_ptr<Mailbox> release) {
  // Off the loop, or outside a turn (a completion handler, a strand), the delivery waits its turn.
  const bool now_allowed = !release && nested < kMaxNested && turns_.in_turn_here();
  std::uint64_t seq = 0;
  bool now = false;
  bool turn = false;
  {
    std::lock_guard lock(mu_);
    if (now_allowed && queue_.empty() && !running_ && blockers_ == 0 && !parked_) {
      running_ = true;
      now = true;
      seq = taken_++;
    } else {
      queue_.push({std::move(fn), std::move(release)});
      backlog_.store(queue_.size(), std::memory_order_relaxed);
      turn = claim_turn_locked();
      seq = taken_ + queue_.size() - 1;
    }
  }
  if (now) {
    run_now(std::move(fn));
  } else if (turn) {
    take_turn();
  }
  return seq;
}

void Mailbox::run_now(Task fn) {
  const auto self = shared_from_this();  // the closure may let go of the actor's other owners
  ++nested;
  run_closure(fn);
  fn = {};  // still in the turn: what the closure held may deliver here as it goes
  --nested;
  bool turn = false;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    turn = claim_turn_locked();  // what arrived meanwhile
  }
  if (turn) take_turn();
}

void Mailbox::deliver_from(Mailbox& from, Task fn) {
  if (&from == this || backlog() < kBackPressureThreshold) {
    deliver(std::move(fn), nullptr);
    return;
  }
  std::shared_ptr<Mailbox> release;
  {
    std::lock_guard lock(pauses().mu);
    if (from.wait_on(*this)) release = from.shared_from_this();
  }
  if (release) {
    std::lock_guard lock(from.mu_);
    ++from.blockers_;  // takes effect after the sender's current closure
  }
  deliver(std::move(fn), std::move(release));
}

bool Mailbox::withdraw(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (seq < taken_) return false;
  if (seq - taken_ < queue_.size()) queue_.at(seq - taken_).fn = [] {};  // else dropped already
  return true;
}

void Mailbox::park() {
  std::lock_guard lock(mu_);
  parked_ = true;
}

void Mailbox::resume() {
  bool turn = false;
  {
    std::lock_guard lock(mu_);
    parked_ = false;
    turn = claim_turn_locked();
  }
  if (turn) take_turn();
}

// Records that this mailbox waits on `receiver`, unless `receiver` already waits, directly or
// through others, on this one. Called under the pause lock.
bool Mailbox::wait_on(Mailbox& receiver) {
  const auto edge =
      std::find_if(waits_.begin(), waits_.end(), [&](const Wait& w) { return w.on == &receiver; });
  if (edge != waits_.end()) {  // a second edge to the same receiver closes no new cycle
    ++edge->count;
    return true;
  }
  if (receiver.reaches(*this)) return false;
  waits_.push_back({&receiver, 1});
  return true;
}

// Whether the wait-for edges lead from this mailbox to `target`. Called under the pause lock, which
// also keeps every mailbox met alive: a receiver drops its incoming edges under it before it dies.
bool Mailbox::reaches(const Mailbox& target) {
  Pauses& p = pauses();
  const std::uint64_t epoch = ++p.epoch;
  p.stack.clear();
  p.stack.push_back(this);
  visited_ = epoch;
  while (!p.stack.empty()) {
    Mailbox* m = p.stack.back();
    p.stack.pop_back();
    for (const Wait& w : m->waits_) {
      if (w.on == &target) return true;
      if (w.on->visited_ != epoch) {
        w.on->visited_ = epoch;
        p.stack.push_back(w.on);
      }
    }
  }
  return false;
}

// `receiver` has run one of the deliveries this mailbox paused on.
void Mailbox::released_by(Mailbox& receiver) {
  {
    std::lock_guard lock(pauses().mu);
    const auto edge = std::find_if(waits_.begin(), waits_.end(),
                                   [&](const Wait& w) { return w.on == &receiver; });
    if (edge == waits_.end()) types::fatal("a paused actor has no record of its receiver");
    if (--edge->count == 0) {
      *edge = waits_.back();
      waits_.pop_back();
    }
  }
  bool turn = false;
  {
    std::lock_guard lock(mu_);
    --blockers_;
    turn = claim_turn_locked();
  }
  if (turn) take_turn();
}

bool Mailbox::claim_turn_locked() {
  if (running_ || blockers_ > 0 || parked_ || queue_.empty()) return false;
  running_ = true;
  return true;
}

void Mailbox::take_turn() {
  turns_.schedule(shared_from_this());
}

void Mailbox::abandon() {
  Ring<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    queue_.swap(dropped);
    backlog_.store(0, std::memory_order_relaxed);
    running_ = false;
  }
  // Destroyed outside the lock: a closure's owner may go with it, and deliver on its way.
}

void Mailbox::run() {
  for (int turn = 0; turn < kBatch; ++turn) {
    Entry entry;
    {
      std::lock_guard lock(mu_);
      if (blockers_ > 0 || parked_ || queue_.empty()) {
        running_ = false;  // `claim_turn_locked` claims the next turn
        return;
      }
      entry = queue_.pop();
      ++taken_;
      backlog_.store(queue_.size(), std::memory_order_relaxed);
    }
    run_closure(entry.fn);
    if (entry.release) entry.release->released_by(*this);
  }
  turns_.schedule(shared_from_this());  // others' turns first
}

}  // namespace corbel::actor::detail

namespace corbel::actor {

std::chrono::nanoseconds loopLag(asio::io_context& io) {
  return asio::use_service<detail::TurnQueue>(io).lag();
}

}  // namespace corbel::actor

namespace corbel::actor::detail {

Waiter::Waiter(Mailbox& mailbox) : mailbox_(mailbox) {
  if (mailbox.io().get_executor().running_in_this_thread()) {
    types::fatal("Actor::block called on a loop thread, which it could wait for forever");
  }
}

void Waiter::done() {
  // Notifies under the lock: the waiter's stack frame may go as soon as the lock is free.
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_one();
}

void Waiter::wait() {
  std::unique_lock lock(mu_);
  while (!done_) {
    // A delivery already taken to run finishes even on a stopping loop: wait for it then.
    if (mailbox_.io().stopped() && mailbox_.withdraw(seq_)) return;
    cv_.wait_for(lock, kStopPoll);
  }
}

}  // namespace corbel::actor::detail
