#include "corbel/actor/actor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corbel/actor/bound.hpp"
#include "corbel/actor/loop.hpp"
#include "wait.hpp"

namespace corbel::actor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Holds a loop thread inside an actor's closure until opened, so that its mailbox backs up.
class Gate {
 public:
  void hold(Actor& actor) {
    actor.act([this] {
      entered_ = true;
      while (!open_) std::this_thread::yield();
    });
    ASSERT_TRUE(eventually([&] { return entered_.load(); }));
  }
  void open() { open_ = true; }
  ~Gate() { open(); }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> open_{false};
};

// Several outside threads (plain deliveries) and several actors (back-pressured deliveries) send
// numbered messages to one actor: each sender's messages arrive complete and in order, and the
// receiver's closures never overlap.
TEST(ActorTest, DeliversEachSendersMessagesInOrderOneAtATime) {
  constexpr int kThreads = 3, kActors = 3, kPerSender = 3000, kChunk = 16;
  Loop loop(4);
  Actor target(loop);
  // Receiver state, touched only in the target's closures.
  std::vector<int> next(kThreads + kActors, 0);
  int errors = 0;
  std::atomic<bool> running{false};
  std::atomic<int> overlaps{0}, received{0};

  auto message = [&](int sender, int seq) {
    return [&, sender, seq] {
      if (running.exchange(true)) ++overlaps;
      if (next[sender] != seq) ++errors;
      next[sender] = seq + 1;
      running = false;
      ++received;
    };
  };

  struct Sender {
    explicit Sender(Loop& loop, int id) : self(loop), id(id) {}
    Actor self;
    int id;
    int sent = 0;
  };
  std::vector<std::unique_ptr<Sender>> senders;
  for (int i = 0; i < kActors; ++i) senders.push_back(std::make_unique<Sender>(loop, kThreads + i));
  std::function<void(Sender&)> step = [&](Sender& s) {
    for (int k = 0; k < kChunk && s.sent < kPerSender; ++k) {
      target.act(s.self, message(s.id, s.sent++));
    }
    if (s.sent < kPerSender) s.self.act([&step, &s] { step(s); });
  };
  for (auto& s : senders) s->self.act([&step, &s = *s] { step(s); });

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerSender; ++i) target.act(message(t, i));
    });
  }
  for (auto& t : threads) t.join();

  constexpr int kTotal = (kThreads + kActors) * kPerSender;
  ASSERT_TRUE(eventually([&] { return received.load() == kTotal; })) << received.load();
  for (auto& s : senders) s->self.block([] {});  // each sender's last step has returned
  const auto final_next = target.block([&] { return next; });
  EXPECT_EQ(final_next, std::vector<int>(kThreads + kActors, kPerSender));
  EXPECT_EQ(target.block([&] { return errors; }), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(received.load(), kTotal);
}

// Tokens run along a chain of actors longer than hand-overs nest, each closure sending the token on
// and a note back to the actor before it, so most hand-overs find their receiver idle and run at
// once: no actor's closure runs inside another of its own, each actor sees the tokens in the order
// they were sent, and every token and note arrives.
TEST(ActorTest, HandOversThatRunAtOnceKeepEachActorsOrderAndExclusion) {
  constexpr int kChain = 20, kTokens = 200;
  Loop loop(2);
  struct Link {
    explicit Link(Loop& loop) : self(loop) {}
    Actor self;
    bool inside = false;  // the rest is touched only in the link's closures
    int nextToken = 0;
    int notes = 0;
    int errors = 0;
  };
  std::vector<std::unique_ptr<Link>> chain;
  for (int i = 0; i < kChain; ++i) chain.push_back(std::make_unique<Link>(loop));
  std::atomic<int> arrived{0};
  std::function<void(int, int)> pass = [&](int at, int token) {
    Link& l = *chain[at];
    if (std::exchange(l.inside, true)) ++l.errors;
    if (token != l.nextToken++) ++l.errors;
    if (at > 0) {
      Link& before = *chain[at - 1];
      before.self.act(l.self, [&before] {
        if (before.inside) ++before.errors;
        ++before.notes;
      });
    }
    if (at + 1 < kChain) {
      chain[at + 1]->self.act(l.self, [&pass, at, token] { pass(at + 1, token); });
    } else {
      ++arrived;
    }
    l.inside = false;
  };
  Actor source(loop);
  source.act([&] {
    for (int t = 0; t < kTokens; ++t) chain[0]->self.act(source, [&pass, t] { pass(0, t); });
  });
  ASSERT_TRUE(eventually([&] { return arrived.load() == kTokens; })) << arrived.load();
  for (int i = 0; i < kChain; ++i) {
    Link& l = *chain[i];
    EXPECT_EQ(l.self.block([&l] { return l.errors; }), 0) << "link " << i;
    EXPECT_EQ(l.self.block([&l] { return l.nextToken; }), kTokens) << "link " << i;
    const int notes = i + 1 < kChain ? kTokens : 0;
    EXPECT_TRUE(eventually([&] { return l.self.block([&l] { return l.notes; }) == notes; }))
        << "link " << i;
  }
}

// A sender whose delivery lands in a full mailbox runs nothing more until that delivery has run.
TEST(ActorTest, BackPressurePausesTheSenderUntilItsDeliveryRuns) {
  Loop loop(3);
  Actor sender(loop), receiver(loop);
  Gate receiver_gate, sender_gate;
  receiver_gate.hold(receiver);
  for (std::size_t i = 0; i < kBackPressureThreshold; ++i) receiver.act([] {});

  std::atomic<bool> delivered_ran{false}, first_ran{false}, second_ran{false};
  std::atomic<bool> second_saw_delivery{false};
  sender_gate.hold(sender);  // queue both closures before the sender runs either
  sender.act([&] {
    receiver.act(sender, [&] { delivered_ran = true; });
    first_ran = true;
  });
  sender.act([&] {
    second_saw_delivery = delivered_ran.load();
    second_ran = true;
  });
  sender_gate.open();

  ASSERT_TRUE(eventually([&] { return first_ran.load(); }));
  // Unpaused, the second closure would follow at once; give it a moment to misbehave.
  EXPECT_FALSE(eventually([&] { return second_ran.load(); }, 20ms));
  EXPECT_EQ(sender.backlog(), 1u);

  receiver_gate.open();
  ASSERT_TRUE(eventually([&] { return second_ran.load(); }));
  EXPECT_TRUE(second_saw_delivery.load());
}

// A sender flooding a slower receiver one closure at a time keeps the receiver's backlog near the
// threshold instead of queueing everything.
TEST(ActorTest, BackPressureBoundsTheReceiversBacklog) {
  constexpr int kMessages = 20000;
  constexpr std::size_t kSlack = 4;
  Loop loop(3);
  Actor sender(loop), receiver(loop);
  Gate gate;
  gate.hold(receiver);

  int sent = 0;                  // sender state
  std::size_t max_backlog = 0;   // sender state
  int expected = 0, errors = 0;  // receiver state
  std::atomic<int> received{0};
  std::function<void()> step = [&] {
    receiver.act(sender, [&, seq = sent] {
      if (seq != expected++) ++errors;
      ++received;
    });
    max_backlog = std::max(max_backlog, receiver.backlog());
    if (++sent < kMessages) sender.act([&step] { step(); });
  };
  sender.act([&step] { step(); });

  ASSERT_TRUE(eventually([&] { return receiver.backlog() >= kBackPressureThreshold; }));
  EXPECT_FALSE(
      eventually([&] { return receiver.backlog() > kBackPressureThreshold + kSlack; }, 20ms))
      << receiver.backlog();
  gate.open();

  ASSERT_TRUE(eventually([&] { return received.load() == kMessages; })) << received.load();
  EXPECT_EQ(receiver.block([&] { return errors; }), 0);
  const auto peak = sender.block([&] { return max_backlog; }).value();
  EXPECT_GE(peak, kBackPressureThreshold);
  EXPECT_LE(peak, kBackPressureThreshold + kSlack);
}

// Busy for `d` on a loop thread: a slow actor.
void spin_for(std::chrono::microseconds d) {
  for (const auto until = std::chrono::steady_clock::now() + d;
       std::chrono::steady_clock::now() < until;) {
  }
}

// A feeds B, B forwards each message to C, C is slow: the pause of B on C must reach A in turn, so
// no mailbox along the chain queues more than about the threshold.
TEST(ActorTest, BackPressureBoundsEveryBacklogAlongAChain) {
  constexpr int kMessages = 20000;
  constexpr std::size_t kSlack = 4;
  Loop loop(3);
  Actor a(loop), b(loop), c(loop);
  Gate gate;
  gate.hold(c);

  int sent = 0;                  // a's state
  std::size_t peak_b = 0;        // a's state
  std::size_t peak_c = 0;        // b's state
  int expected = 0, errors = 0;  // c's state
  std::atomic<int> received{0};
  std::function<void()> step = [&] {
    b.act(a, [&, seq = sent] {
      c.act(b, [&, seq] {
        if (seq != expected++) ++errors;
        spin_for(1us);
        ++received;
      });
      peak_c = std::max(peak_c, c.backlog());
    });
    peak_b = std::max(peak_b, b.backlog());
    if (++sent < kMessages) a.act([&step] { step(); });
  };
  a.act([&step] { step(); });

  // With C stuck, B fills it and pauses on it, then A pauses on B: the chain stalls with every
  // queue near the threshold (where B's stands when A pauses depends on the timing).
  ASSERT_TRUE(eventually([&] { return c.backlog() >= kBackPressureThreshold; }));
  EXPECT_FALSE(eventually([&] { return b.backlog() > kBackPressureThreshold + kSlack; }, 50ms))
      << b.backlog();
  EXPECT_LE(c.backlog(), kBackPressureThreshold + kSlack);
  gate.open();

  ASSERT_TRUE(eventually([&] { return received.load() == kMessages; })) << received.load();
  EXPECT_EQ(c.block([&] { return errors; }), 0);
  const auto b_peak = a.block([&] { return peak_b; }).value();
  const auto c_peak = b.block([&] { return peak_c; }).value();
  EXPECT_LE(b_peak, kBackPressureThreshold + kSlack);
  EXPECT_GE(c_peak, kBackPressureThreshold);
  EXPECT_LE(c_peak, kBackPressureThreshold + kSlack);
}

// Actors 1..n-1 each pause on the next, the last on actor 0, a chain of pauses on paused receivers.
// Then actor 0 sends to actor 1 over the threshold: that pause would close the cycle, so actor 0
// must go on instead, and everything drains.
TEST(ActorTest, APauseIsRefusedOnlyWhereItWouldCloseACycle) {
  constexpr std::size_t kFull = kBackPressureThreshold;
  for (int n : {2, 3, 4}) {
    SCOPED_TRACE(n);
    Loop loop(2);
    std::vector<std::unique_ptr<Actor>> actors;
    for (int i = 0; i < n; ++i) actors.push_back(std::make_unique<Actor>(loop));
    std::atomic<std::size_t> ran{0};
    const auto fill = [&ran](Actor& actor, std::size_t count) {
      for (std::size_t k = 0; k < count; ++k) actor.act([&ran] { ++ran; });
    };
    Gate gate;
    gate.hold(*actors[0]);
    std::atomic<bool> zero_went_on{false};
    fill(*actors[0], kFull - 1);
    actors[0]->act([&] { actors[1]->act(*actors[0], [&ran] { ++ran; }); });
    actors[0]->act([&] { zero_went_on = true; });

    std::vector<std::atomic<bool>> sent(n), probed(n);
    for (int i = n - 1; i >= 1; --i) {
      Actor& self = *actors[i];
      Actor& next = *actors[(i + 1) % n];
      self.act([&, i] {
        next.act(self, [&ran] { ++ran; });
        sent[i] = true;
      });
      ASSERT_TRUE(eventually([&] { return sent[i].load(); }));
      self.act([&probed, i] { probed[i] = true; });
      fill(self, kFull - 1);  // so that the next sender meets a full receiver
      EXPECT_FALSE(eventually([&] { return probed[i].load(); }, 20ms)) << i << " is not paused";
    }
    gate.open();
    ASSERT_TRUE(eventually([&] { return zero_went_on.load(); }));
    ASSERT_TRUE(eventually([&] { return ran.load() == n * kFull; })) << ran.load();
    for (int i = 1; i < n; ++i) EXPECT_TRUE(probed[i].load()) << i;
  }
}

// Actors in a ring flood their neighbour with bursts far over the threshold; pauses must never form
// a cycle, so every message arrives.
TEST(ActorTest, ActorsFloodingEachOtherDoNotDeadlock) {
  constexpr int kBursts = 8, kBurst = 3 * static_cast<int>(kBackPressureThreshold);
  for (int ring : {2, 3, 5}) {
    SCOPED_TRACE(ring);
    Loop loop(2);
    std::vector<std::unique_ptr<Actor>> actors;
    for (int i = 0; i < ring; ++i) actors.push_back(std::make_unique<Actor>(loop));
    std::vector<int> bursts(ring, 0);  // each entry touched only by its actor
    std::atomic<int> received{0};
    std::function<void(int)> burst = [&](int i) {
      Actor& self = *actors[i];
      Actor& next = *actors[(i + 1) % ring];
      for (int k = 0; k < kBurst; ++k) {
        // Each delivery answers back, so every actor is also sending from inside deliveries.
        next.act(self, [&self, &next, &received] { self.act(next, [&received] { ++received; }); });
      }
      if (++bursts[i] < kBursts) self.act([&burst, i] { burst(i); });
    };
    for (int i = 0; i < ring; ++i) actors[i]->act([&burst, i] { burst(i); });
    ASSERT_TRUE(eventually([&] { return received.load() == ring * kBursts * kBurst; }))
        << received.load();
    for (auto& actor : actors) actor->block([] {});  // closures still returning are done
  }
}

TEST(ActorTest, BlockReturnsTheResultAfterEarlierDeliveries) {
  Loop loop(2);
  Actor actor(loop);
  std::vector<int> log;  // actor state
  for (int i = 0; i < 100; ++i) actor.act([&log, i] { log.push_back(i); });
  EXPECT_EQ(actor.block([&] { return log.size(); }), 100u);
  actor.block([&] { log.push_back(-1); });
  actor.act([&log] { log.push_back(-2); });
  const auto snapshot = actor.block([&] { return log; }).value();
  ASSERT_EQ(snapshot.size(), 102u);
  EXPECT_EQ(snapshot[99], 99);
  EXPECT_EQ(snapshot[100], -1);
  EXPECT_EQ(snapshot[101], -2);
  EXPECT_EQ(*actor.block([] { return std::make_unique<int>(7); }).value(), 7);
}

TEST(ActorTest, CallResumesTheCoroutineOnItsStrandWithTheResult) {
  Loop loop(2);
  Actor actor(loop);
  auto strand = asio::make_strand(loop.io());
  int state = 0;  // actor state
  struct Outcome {
    int after_void = 0, value = 0, owned = 0;
    bool on_strand = true;
  };
  std::promise<Outcome> done;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        Outcome out;
        actor.act([&] { state = 1; });
        co_await actor.call([&] { state *= 10; });
        out.on_strand &= strand.running_in_this_thread();
        out.after_void = co_await actor.call([&] { return state; });
        out.on_strand &= strand.running_in_this_thread();
        out.value = co_await actor.call([&] { return ++state; });
        auto owned = co_await actor.call([] { return std::make_unique<int>(5); });
        out.owned = *owned;
        out.on_strand &= strand.running_in_this_thread();
        done.set_value(out);
      },
      [&](std::exception_ptr e) {
        if (e) done.set_exception(e);
      });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const Outcome out = result.get();
  EXPECT_EQ(out.after_void, 10);
  EXPECT_EQ(out.value, 11);
  EXPECT_EQ(out.owned, 5);
  EXPECT_TRUE(out.on_strand);
}

TEST(ActorTest, BlockReturnsNothingOnceTheLoopHasStopped) {
  {
    SCOPED_TRACE("stopped before the call");
    Loop loop(2);
    loop.stop();
    Actor actor(loop);
    EXPECT_EQ(actor.block([] { return 1; }), std::nullopt);
    EXPECT_FALSE(actor.block([] {}));
  }
  {
    SCOPED_TRACE("stopped while the call waits");
    asio::io_context io;  // run by hand below
    Actor actor(io);
    std::atomic<bool> ran{false};
    std::optional<int> result = 0;
    std::thread caller([&] { result = actor.block([&ran] { return ran = true, 1; }); });
    ASSERT_TRUE(eventually([&] { return actor.backlog() == 1; }));
    io.stop();
    caller.join();
    EXPECT_EQ(result, std::nullopt);
    // The call has returned, so its delivery must never run, even on a restarted loop.
    io.restart();
    io.poll();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(actor.backlog(), 0u);
  }
  {
    SCOPED_TRACE("stopped while the closure runs");
    Loop loop(2);
    Actor actor(loop);
    std::atomic<bool> entered{false}, open{false};
    std::optional<int> result;
    std::thread caller([&] {
      result = actor.block([&] {
        entered = true;
        while (!open) std::this_thread::yield();
        return 5;
      });
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    loop.io().stop();
    std::this_thread::sleep_for(30ms);  // the caller sees the stopped loop meanwhile
    open = true;
    caller.join();
    EXPECT_EQ(result, 5);
  }
}

TEST(ActorDeathTest, BlockOnALoopThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Loop loop(2);
        Actor actor(loop);
        (void)actor.block([&actor] { (void)actor.block([] {}); });
      },
      "this should never happen: Actor::block called on a loop thread");
}

TEST(ActorDeathTest, AThrowingClosureIsFatalWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*fn)();
    const char* message;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("the books do not balance"); },
       "this should never happen: the books do not balance"},
      {[] { throw 42; }, "this should never happen: .*not a std::exception"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          Loop loop(2);
          Actor actor(loop);
          actor.act(c.fn);
          (void)actor.block([] {});
        },
        c.message);
  }
}

// A parked actor runs nothing until resumed, from outside the loop or from another actor; what
// arrives meanwhile queues up in order.
TEST(ActorTest, ParkHoldsTheMailboxUntilResumed) {
  Loop loop(2);
  Actor actor(loop), other(loop);
  std::vector<int> log;  // actor's state
  std::atomic<int> parks{0};
  const auto park = [&](int mark) {
    actor.act([&, mark] {
      actor.park();
      log.push_back(mark);
      ++parks;
    });
  };
  const auto note = [&](int mark) { actor.act([&log, mark] { log.push_back(mark); }); };

  park(0);
  note(1);
  ASSERT_TRUE(eventually([&] { return parks.load() == 1; }));
  note(2);
  EXPECT_FALSE(eventually([&] { return actor.backlog() < 2; }, 20ms)) << "ran while parked";
  park(3);
  note(4);
  actor.resume();
  ASSERT_TRUE(eventually([&] { return parks.load() == 2; }));
  EXPECT_FALSE(eventually([&] { return actor.backlog() < 1; }, 20ms)) << "ran while parked";
  other.act([&actor] { actor.resume(); });
  EXPECT_EQ(actor.block([&] { return log; }), (std::vector<int>{0, 1, 2, 3, 4}));
}

// `send` from outside the loop: returns at once while fewer than `ahead` deliveries wait, waits for
// its own delivery past that, and keeps the order of every delivery.
TEST(ActorTest, SendWaitsOnlyOnceTheMailboxIsBehind) {
  Loop loop(2);
  Actor actor(loop);
  std::vector<int> log;  // actor's state
  Gate gate;
  gate.hold(actor);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(actor.send([&log, i] { log.push_back(i); }, 2));

  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(actor.send([&log] { log.push_back(2); }, 2));
    returned = true;
  });
  EXPECT_FALSE(eventually([&] { return returned.load(); }, 20ms)) << "did not wait when behind";
  gate.open();
  sender.join();
  EXPECT_EQ(actor.block([&] { return log; }), (std::vector<int>{0, 1, 2}));
}

// A sender both paused (its delivery waits in a full receiver) and parked runs again only once both
// have let go, whichever goes first.
TEST(ActorTest, ParkAndPauseHoldTogether) {
  for (bool resume_first : {false, true}) {
    SCOPED_TRACE(resume_first ? "resumed first" : "released first");
    Loop loop(3);
    Actor sender(loop), receiver(loop);
    Gate gate;
    gate.hold(receiver);
    for (std::size_t i = 0; i < kBackPressureThreshold; ++i) receiver.act([] {});
    std::atomic<bool> sent{false}, next_ran{false};
    sender.act([&] {
      receiver.act(sender, [] {});
      sender.park();
      sent = true;
    });
    sender.act([&] { next_ran = true; });
    ASSERT_TRUE(eventually([&] { return sent.load(); }));

    if (resume_first) {
      sender.resume();
    } else {
      gate.open();
      ASSERT_TRUE(eventually([&] { return receiver.backlog() == 0; }));
    }
    EXPECT_FALSE(eventually([&] { return next_ran.load(); }, 20ms)) << "ran while held";
    if (resume_first) {
      gate.open();
    } else {
      sender.resume();
    }
    EXPECT_TRUE(eventually([&] { return next_ran.load(); }));
  }
}

// What a bound actor guards: the state is reached only through deliveries, which hold it.
struct Account : std::enable_shared_from_this<Account> {
  explicit Account(Loop& loop) : actor(loop), bound(actor, *this) {}
  Actor actor;
  Bound<Account> bound;
  int balance = 0;
};

TEST(BoundTest, DeliveriesKeepTheOwnerAlive) {
  Loop loop(2);
  auto account = std::make_shared<Account>(loop);
  const std::weak_ptr<Account> watch = account;
  Gate gate;
  gate.hold(account->actor);
  std::atomic<int> seen{0};
  account->bound.act([&seen](Account& a) { seen = a.balance += 7; });
  account.reset();
  EXPECT_FALSE(watch.expired()) << "the pending delivery holds the account";
  gate.open();
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_EQ(seen.load(), 7);
}

TEST(BoundTest, EachFormDeliversToTheOwner) {
  Loop loop(2);
  auto account = std::make_shared<Account>(loop);
  Actor teller(loop);
  account->bound.act([](Account& a) { a.balance += 1; });
  teller.act([&] { account->bound.act(teller, [](Account& a) { a.balance += 10; }); });
  (void)teller.block([] {});
  auto balance = asio::co_spawn(
      loop.io(),
      [&]() -> asio::awaitable<int> {
        co_return co_await account->bound.call([](Account& a) { return a.balance += 100; });
      },
      asio::use_future);
  ASSERT_EQ(balance.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(balance.get(), 111);
}

// A worker may stop its own loop; the loop's owner then finishes the shutdown.
// An owner whose own actor still holds a closure that captured it, when the loop goes, goes too.
TEST(LoopTest, ClosuresQueuedWhenTheLoopGoesDoNotKeepTheirOwnersAlive) {
  struct owner {
    explicit owner(Loop& loop) : actor(loop) {}
    Actor actor;
  };
  std::weak_ptr<owner> weak;
  {
    Loop loop(1);
    Actor busy(loop);
    std::atomic<bool> holding{false}, release{false};
    busy.act([&] {  // keeps the only loop thread until the loop is being stopped
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));
    auto o = std::make_shared<owner>(loop);
    weak = o;
    o->actor.act([o] {});  // queued behind the busy actor, holding its owner
    o.reset();
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
    loop.stop();  // the busy closure returns only after the stop, so the owner's never runs
    releaser.join();
#ifndef _WIN32
    // Windows' completion port hands out what was queued ahead of the stop, so there the owner's
    // closure may run and let it go before the loop does.
    ASSERT_FALSE(weak.expired()) << "the queued closure holds the owner until the loop goes";
#endif
  }
  EXPECT_TRUE(weak.expired());
}

// The loop's lag is how long an actor with work waited for its turn lately, and it fades once
// the backlog is gone.
TEST(LoopTest, LagIsTheLongestRecentWaitForATurnAndFades) {
  Loop loop(1);
  Actor busy(loop), waiting(loop);
  EXPECT_LT(loopLag(loop.io()), 50ms);
  std::atomic<bool> ran{false};
  busy.act([] { std::this_thread::sleep_for(200ms); });  // holds the only loop thread
  waiting.act([&ran] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  const auto lag = loopLag(loop.io());
  EXPECT_GE(lag, 100ms) << "the waiting actor's turn came only after the busy one";
  EXPECT_LT(lag, 1s);
  EXPECT_TRUE(eventually([&] { return loopLag(loop.io()) == 0ns; }, 1s));
}

TEST(LoopTest, StopFromAWorker) {
  for (int i = 0; i < 20; ++i) {
    auto loop = std::make_unique<Loop>(2);
    std::atomic<bool> stopped{false};
    asio::post(loop->io(), [&] {
      loop->stop();
      stopped = true;
    });
    ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    if (i % 2 == 0) loop->stop();
    loop.reset();
  }
}

}  // namespace
}  // namespace corbel::actor
