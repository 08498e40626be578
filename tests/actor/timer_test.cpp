#include "corbel/actor/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <random>
#include <thread>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "wait.hpp"

namespace corbel::actor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class TimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Timer> make() {
    return Timer::create(loop_.io(), [this] {
      fired_at_ = std::chrono::steady_clock::now();
      ++fired_;
    });
  }

  // True once no wait of `timer` is outstanding: every expiry has run or been cancelled, and no
  // callback is still running.
  static bool settled(const std::shared_ptr<Timer>& timer) {
    return eventually([&] { return timer.use_count() == 1; });
  }

  std::atomic<int> fired_{0};
  std::atomic<std::chrono::steady_clock::time_point> fired_at_{};
  Loop loop_{2};  // last, so that it stops before the state its callbacks use goes
};

TEST_F(TimerTest, FiresOnce) {
  auto timer = make();
  EXPECT_FALSE(timer->pending());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(timer->reset(5ms));
  EXPECT_TRUE(timer->pending());
  ASSERT_TRUE(eventually([&] { return fired_ == 1; }));
  EXPECT_GE(fired_at_.load() - start, 5ms);
  ASSERT_TRUE(settled(timer));
  EXPECT_EQ(fired_, 1);
  EXPECT_FALSE(timer->pending());
  EXPECT_FALSE(timer->stop()) << "nothing left to stop after firing";
}

TEST_F(TimerTest, StopBeforeExpiryPreventsTheCallback) {
  auto timer = make();
  timer->reset(1h);
  EXPECT_TRUE(timer->stop());
  EXPECT_FALSE(timer->pending());
  EXPECT_FALSE(timer->stop());
  ASSERT_TRUE(settled(timer));
  EXPECT_EQ(fired_, 0);
}

// An expiry that is due but whose handler has not run yet is still stoppable.
TEST_F(TimerTest, StopOfADueExpiryWins) {
  auto timer = make();
  // Shared, not on this stack: a spinner may still be running when the test body returns.
  struct gate {
    std::atomic<int> spinning{0};
    std::atomic<bool> release{false};
  };
  auto g = std::make_shared<gate>();
  struct releaseOnExit {
    std::shared_ptr<gate> g;
    ~releaseOnExit() { g->release = true; }
  } guard{g};
  for (int i = 0; i < 2; ++i) {
    asio::post(loop_.io(), [g] {
      ++g->spinning;
      while (!g->release) std::this_thread::yield();
    });
  }
  ASSERT_TRUE(eventually([&] { return g->spinning == 2; }));
  timer->reset(0ms);  // both workers are busy: the expiry cannot be handled yet
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(timer->stop());
  g->release = true;
  ASSERT_TRUE(settled(timer));
  EXPECT_EQ(fired_, 0);
}

TEST_F(TimerTest, ResetReplacesThePendingExpiry) {
  auto timer = make();
  timer->reset(1ms);
  const auto rearmed = std::chrono::steady_clock::now();
  EXPECT_TRUE(timer->reset(30ms));
  ASSERT_TRUE(eventually([&] { return fired_ == 1; }));
  EXPECT_GE(fired_at_.load() - rearmed, 30ms) << "the replaced expiry fired";
  ASSERT_TRUE(settled(timer));
  EXPECT_EQ(fired_, 1);

  EXPECT_FALSE(timer->reset(1ms)) << "re-arming after firing";
  ASSERT_TRUE(eventually([&] { return fired_ == 2; }));
  ASSERT_TRUE(settled(timer));
  EXPECT_EQ(fired_, 2);
}

TEST_F(TimerTest, CallbackMayRearmItsOwnTimer) {
  std::shared_ptr<Timer> timer;
  std::atomic<int> runs{0};
  timer = Timer::create(loop_.io(), [&] {
    if (++runs < 5) timer->reset(0ms);
  });
  timer->reset(0ms);
  ASSERT_TRUE(eventually([&] { return runs == 5; }));
  ASSERT_TRUE(settled(timer));
  EXPECT_EQ(runs, 5);
}

// Every arming ends exactly once: it fires, a later reset replaces it (that reset returns true), or
// a stop cancels it (that stop returns true). Threads race resets and stops against expiries.
TEST_F(TimerTest, ConcurrentResetsAndStopsAccountForEveryExpiry) {
  constexpr int kThreads = 4, kOps = 2000;
  auto timer = make();
  std::atomic<int> resets{0}, replaced{0}, stopped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t + 1);
      for (int i = 0; i < kOps; ++i) {
        // Now and then leave the timer alone long enough for some expiries to fire.
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        if (rng() % 2 == 0) {
          ++resets;
          if (timer->reset(std::chrono::microseconds(rng() % 100))) ++replaced;
        } else if (timer->stop()) {
          ++stopped;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (timer->stop()) ++stopped;
  EXPECT_FALSE(timer->pending());

  const int expected = resets - replaced - stopped;
  ASSERT_TRUE(settled(timer));
  ASSERT_TRUE(eventually([&] { return fired_ >= expected; }));
  EXPECT_EQ(fired_, expected) << resets << " resets, " << replaced << " replaced, " << stopped
                              << " stopped";
  EXPECT_GT(stopped + replaced, 0);
}

}  // namespace
}  // namespace corbel::actor
