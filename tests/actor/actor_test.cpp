#include "corbel/actor/actor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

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
  const auto peak = sender.block([&] { return max_backlog; });
  EXPECT_GE(peak, kBackPressureThreshold);
  EXPECT_LE(peak, kBackPressureThreshold + kSlack);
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
  const auto snapshot = actor.block([&] { return log; });
  ASSERT_EQ(snapshot.size(), 102u);
  EXPECT_EQ(snapshot[99], 99);
  EXPECT_EQ(snapshot[100], -1);
  EXPECT_EQ(snapshot[101], -2);
  EXPECT_EQ(*actor.block([] { return std::make_unique<int>(7); }), 7);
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

// A worker may stop its own loop; the loop's owner then finishes the shutdown.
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
