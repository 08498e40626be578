// Timers owned by an actor's state: an expiry runs inside the actor with the owner alive, and a
// re-armed, stopped or destroyed timer's earlier expiry never runs, even when it was already
// on its way to the actor.
#include "corbel/actor/actor_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "corbel/actor/loop.hpp"
#include "wait.hpp"

namespace corbel::actor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct owner : std::enable_shared_from_this<owner> {
  explicit owner(Loop& loop) : actor(loop) {}
  Actor actor;
  std::optional<ActorTimer<owner>> timer;  // touched inside `actor` only
  std::atomic<int> fired{0};

  // Runs `fn` inside the actor and waits for it (the test thread is outside the loop).
  template <typename F>
  void inside(F fn) {
    std::atomic<bool> done{false};
    actor.act([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }

  void arm(std::chrono::nanoseconds after) {
    inside([this, after] {
      if (!timer) {
        timer.emplace(actor.io(), weak_from_this(), actor, [](owner& o) { o.expired(); });
      }
      timer->reset(after);
    });
  }

  void expired() { ++fired; }
};

class ActorTimerTest : public ::testing::Test {
 protected:
  Loop loop_{2};
  std::shared_ptr<owner> o_ = std::make_shared<owner>(loop_);
};

TEST_F(ActorTimerTest, FiresOnce) {
  o_->arm(5ms);
  ASSERT_TRUE(eventually([&] { return o_->fired == 1; }));
  bool pending = true;
  o_->inside([&] { pending = o_->timer->pending(); });
  EXPECT_FALSE(pending);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(o_->fired, 1);
}

TEST_F(ActorTimerTest, ReArmingAndStoppingDropEarlierExpiries) {
  o_->arm(1h);
  o_->arm(10ms);  // replaces the hour
  ASSERT_TRUE(eventually([&] { return o_->fired == 1; }));

  // Armed and stopped in one turn of the actor, so the stop finds it pending however slow the
  // machine is.
  bool wasPending = false;
  o_->inside([&] {
    o_->timer->reset(5ms);
    wasPending = o_->timer->stop();
  });
  EXPECT_TRUE(wasPending);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(o_->fired, 1);
}

TEST_F(ActorTimerTest, ExpiryQueuedBehindABusyActorIsDroppedWhenReArmed) {
  o_->arm(1h);  // makes the timer
  // The actor is busy past the expiry, which is therefore delivered while the closure runs and
  // waits behind it; the re-arm comes first, and the stale expiry must be dropped.
  o_->inside([&] {
    o_->timer->reset(1ms);
    std::this_thread::sleep_for(20ms);
    o_->timer->reset(1h);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(o_->fired, 0);
}

TEST_F(ActorTimerTest, NothingRunsOnceTheOwnerIsGone) {
  o_->arm(10ms);
  std::weak_ptr<owner> weak = o_;
  // The timer lives inside the owner; dropping the owner drops the timer, on this thread, which
  // is the owner's last user.
  o_.reset();
  EXPECT_TRUE(weak.expired()) << "a pending timer must not keep its owner alive";
  std::this_thread::sleep_for(30ms);
}

}  // namespace
}  // namespace corbel::actor
