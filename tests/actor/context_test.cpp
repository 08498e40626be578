#include "corbel/actor/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <vector>

#include "alloc_count.hpp"
#include "corbel/actor/loop.hpp"
#include "wait.hpp"

namespace corbel::actor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(ContextTest, CancelReachesEveryDescendantOnce) {
  auto root = Context::root();
  auto child = root->child();
  auto sibling = root->child();
  auto grandchild = child->child();
  std::vector<int> ran;
  grandchild->on_cancel([&] { ran.push_back(1); });
  child->on_cancel([&] { ran.push_back(2); });

  child->cancel();
  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE(grandchild->cancelled());
  EXPECT_FALSE(root->cancelled());
  EXPECT_FALSE(sibling->cancelled());

  // The context between them is dropped at once: the grandchild still hangs off the root.
  auto orphan = root->child()->child();

  root->cancel();
  root->cancel();
  EXPECT_TRUE(sibling->cancelled());
  EXPECT_TRUE(orphan->cancelled());
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(ContextTest, AfterCancel) {
  auto root = Context::root();
  root->cancel();
  EXPECT_TRUE(root->child()->cancelled());
  EXPECT_TRUE(root->child()->child()->cancelled());
  int ran = 0;
  root->on_cancel([&] { ++ran; });
  EXPECT_EQ(ran, 1) << "a callback registered after the cancel runs at once";
}

TEST(ContextTest, ForgottenCallbacksDoNotRun) {
  auto root = Context::root();
  int ran = 0;
  const auto forgotten = root->on_cancel([&] { ran += 1; });
  root->on_cancel([&] { ran += 10; });
  root->forget(forgotten);
  root->cancel();
  EXPECT_EQ(ran, 10);
}

// A long-lived parent with many short-lived children must not keep anything of them.
TEST(ContextTest, DestroyedChildrenLeaveNothingInTheParent) {
  constexpr int kChildren = 1000;
  auto root = Context::root();
  const auto before = testing::this_thread_allocs();
  for (int i = 0; i < kChildren; ++i) {
    auto child = root->child();
    child->child();  // a grandchild made and dropped at once
  }
  const auto after = testing::this_thread_allocs();
  EXPECT_GT(after.allocations - before.allocations, kChildren);
  EXPECT_EQ(after.live, before.live);
}

class SleepTest : public ::testing::Test {
 protected:
  // Starts sleep_for(ctx, duration) on a strand; the future gives its result.
  std::future<bool> sleep(std::shared_ptr<Context> ctx, std::chrono::nanoseconds duration) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::co_spawn(
        asio::make_strand(loop_.io()),
        [ctx, duration]() -> asio::awaitable<bool> { co_return co_await sleep_for(ctx, duration); },
        [done](std::exception_ptr e, bool slept) {
          if (e) {
            done->set_exception(e);
          } else {
            done->set_value(slept);
          }
        });
    return result;
  }

  Loop loop_{2};
};

TEST_F(SleepTest, ReturnsTrueWhenTheDurationElapses) {
  auto root = Context::root();
  const auto start = std::chrono::steady_clock::now();
  auto slept = sleep(root, 5ms);
  ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slept.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

// However the cancel lines up with the start of the sleep, a cancelled sleep ends at once.
TEST_F(SleepTest, ReturnsFalsePromptlyWhenCancelled) {
  enum class When { before_start, racing_the_start, while_sleeping };
  const struct {
    const char* name;
    When when;
    bool via_parent;
    int rounds;
  } cases[] = {
      {"before the start", When::before_start, false, 1},
      {"racing the start", When::racing_the_start, false, 200},
      {"racing the start, via the parent", When::racing_the_start, true, 200},
      {"while sleeping", When::while_sleeping, false, 1},
      {"while sleeping, via the grandparent", When::while_sleeping, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      auto root = Context::root();
      auto ctx = root->child()->child();
      auto& canceller = c.via_parent ? root : ctx;
      if (c.when == When::before_start) canceller->cancel();
      const auto start = std::chrono::steady_clock::now();
      auto slept = sleep(ctx, 1h);
      if (c.when == When::while_sleeping) {
        // Nothing shows that the wait has begun; cancelling later only makes that likelier.
        std::this_thread::sleep_for(2ms);
      }
      canceller->cancel();
      ASSERT_EQ(slept.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(slept.get());
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
  }
}

// A sleep abandoned when its loop goes away must not leave its timer registered in the context,
// which outlives the loop and is cancelled (or destroyed) later.
TEST(SleepShutdownTest, AbandonedSleepLeavesNoCallbackBehind) {
  auto ctx = Context::root();
  {
    Loop loop(1);
    std::atomic<bool> started{false};
    asio::co_spawn(
        asio::make_strand(loop.io()),
        [ctx, &started]() -> asio::awaitable<void> {
          started = true;
          co_await sleep_for(ctx, 1h);
        },
        [](std::exception_ptr) {});
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Stopping waits for the running handler, so the sleep has registered itself by now.
  }
  ctx->cancel();  // a callback left behind would reach into the destroyed loop
  EXPECT_TRUE(ctx->cancelled());
}

}  // namespace
}  // namespace corbel::actor
