#include "corbel/actor/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <span>
#include <thread>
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

// When a cancel comes, relative to the wait it must end.
enum class CancelAt { before_start, racing_the_start, while_waiting, before_binding };
struct cancelCase {
  const char* name;
  CancelAt when;
  bool via_parent;  // cancelled through an ancestor
  int rounds;
};
constexpr cancelCase kCancelCases[] = {
    {"already cancelled", CancelAt::before_start, false, 1},
    {"racing the start", CancelAt::racing_the_start, false, 200},
    {"racing the start, via the parent", CancelAt::racing_the_start, true, 200},
    {"while waiting", CancelAt::while_waiting, false, 1},
    {"while waiting, via the grandparent", CancelAt::while_waiting, true, 1},
};

// Runs each case: `start(ctx, pause_first, started)` begins an hour's wait under `ctx` (after a
// pause with nothing bound, if asked) and sets `started`; `ended(result)` tells whether the wait
// ended because of the cancel. It must, promptly.
template <typename Start, typename Ended>
void expectCancelEndsTheWait(std::span<const cancelCase> cases, Start start, Ended ended) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      auto root = Context::root();
      auto ctx = root->child()->child();
      auto& canceller = c.via_parent ? root : ctx;
      if (c.when == CancelAt::before_start) canceller->cancel();
      std::atomic<bool> started{false};
      auto waited = start(ctx, c.when == CancelAt::before_binding, started);
      if (c.when == CancelAt::while_waiting) {
        // Nothing shows that the wait has begun; cancelling later only makes that likelier.
        std::this_thread::sleep_for(2ms);
      } else if (c.when == CancelAt::before_binding) {
        ASSERT_TRUE(eventually([&] { return started.load(); }));
      }
      canceller->cancel();
      ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(ended(waited.get()));
    }
  }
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
  expectCancelEndsTheWait(
      kCancelCases,
      [this](std::shared_ptr<Context> ctx, bool, std::atomic<bool>& started) {
        started = true;
        return sleep(std::move(ctx), 1h);
      },
      [](bool slept) { return !slept; });
}

class ContextCancellationTest : public ::testing::Test {
 protected:
  // On a strand: makes a ContextCancellation of `ctx`, sets `started`, optionally waits a while
  // with nothing bound, then waits an hour on a timer bound to it. The future gives the wait's
  // error.
  std::future<boost::system::error_code> wait_bound(std::shared_ptr<Context> ctx, bool pause_first,
                                                    std::atomic<bool>& started) {
    return asio::co_spawn(
        asio::make_strand(loop_.io()),
        [ctx, pause_first, &started]() -> asio::awaitable<boost::system::error_code> {
          const auto executor = co_await asio::this_coro::executor;
          ContextCancellation cancellation(ctx, executor);
          started = true;
          if (pause_first) {
            asio::steady_timer pause(executor, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          asio::steady_timer timer(executor, 1h);
          boost::system::error_code ec;
          auto token = asio::bind_cancellation_slot(cancellation.slot(),
                                                    asio::redirect_error(asio::use_awaitable, ec));
          co_await timer.async_wait(token);
          co_return ec;
        },
        asio::use_future);
  }

  Loop loop_{2};
};

// However the cancel lines up with the bound wait, the wait ends promptly with operation_aborted:
// also when the cancel came while nothing was bound yet.
TEST_F(ContextCancellationTest, CancelEndsTheBoundWait) {
  std::vector<cancelCase> cases(std::begin(kCancelCases), std::end(kCancelCases));
  cases.push_back({"before the operation is bound", CancelAt::before_binding, false, 1});
  expectCancelEndsTheWait(
      cases,
      [this](std::shared_ptr<Context> ctx, bool pause_first, std::atomic<bool>& started) {
        return wait_bound(std::move(ctx), pause_first, started);
      },
      [](boost::system::error_code ec) { return ec == asio::error::operation_aborted; });
}

// Destroyed before, during or after the cancel (its emit possibly still queued), it leaves
// nothing that reaches into it.
TEST_F(ContextCancellationTest, DestroyedAroundTheCancelIsHarmless) {
  enum class When { after_destruction, racing_destruction, before_destruction };
  const struct {
    const char* name;
    When when;
  } cases[] = {
      {"cancelled after the destruction", When::after_destruction},
      {"cancelled from another thread meanwhile", When::racing_destruction},
      {"cancelled just before, the emit still queued", When::before_destruction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 100; ++round) {
      auto ctx = Context::root();
      auto done = asio::co_spawn(
          asio::make_strand(loop_.io()),
          [ctx, when = c.when]() -> asio::awaitable<void> {
            ContextCancellation cancellation(ctx, co_await asio::this_coro::executor);
            if (when == When::before_destruction) ctx->cancel();
          },
          asio::use_future);
      if (c.when == When::racing_destruction) ctx->cancel();
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      done.get();
      ctx->cancel();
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
