#include "corbel/actor/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "corbel/actor/context.hpp"
#include "corbel/actor/loop.hpp"

namespace corbel::actor {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class EventTest : public ::testing::Test {
 protected:
  // Waits for the event in a coroutine on a new strand.
  std::future<void> wait(Event& event) {
    return asio::co_spawn(
        asio::make_strand(loop_.io()), [&event] { return event.wait(); }, asio::use_future);
  }

  // Races a wait for the event against a timer of `limit`; the future gives the winner's index
  // (0: the event).
  std::future<std::size_t> race(Event& event, std::chrono::nanoseconds limit) {
    return asio::co_spawn(
        asio::make_strand(loop_.io()),
        [&event, limit]() -> asio::awaitable<std::size_t> {
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          // Operands of a co_await are named first (see the concurrency notes on g++ 12).
          auto waited = event.wait();
          auto expired = timer.async_wait(asio::use_awaitable);
          auto either = std::move(waited) || std::move(expired);
          const auto winner = co_await std::move(either);
          co_return winner.index();
        },
        asio::use_future);
  }

  // Sets the event from a loop thread; the future is ready once set() has returned.
  std::future<void> set_on_loop(Event& event) {
    return asio::post(loop_.io(), asio::use_future([&event] { event.set(); }));
  }

  Loop loop_{2};
};

// Whenever it is set, from whichever thread and however often, every wait ends.
TEST_F(EventTest, SetEndsEveryWait) {
  enum class When { before_the_waits, while_waiting_from_outside, while_waiting_from_the_loop };
  const struct {
    const char* name;
    When when;
  } cases[] = {
      {"set before the waits", When::before_the_waits},
      {"set from a thread outside the loop", When::while_waiting_from_outside},
      {"set from the loop", When::while_waiting_from_the_loop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event event(loop_.executor());
    EXPECT_FALSE(event.is_set());
    if (c.when == When::before_the_waits) event.set();
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 3; ++i) waits.push_back(wait(event));
    // Nothing shows that the waits have begun; setting later only makes that likelier.
    std::this_thread::sleep_for(2ms);
    if (c.when == When::while_waiting_from_the_loop) {
      set_on_loop(event).get();
    } else {
      event.set();
    }
    event.set();
    for (auto& w : waits) {
      ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
      EXPECT_NO_THROW(w.get());
    }
    EXPECT_TRUE(event.is_set());
    EXPECT_EQ(race(event, 1h).get(), 0u) << "a wait after the set ends at once";
  }
}

// Raced against a timer, the wait ends when the timer wins (its waiter is gone: a later set has
// nothing to complete), and wins when the event is set first.
TEST_F(EventTest, WaitsHonourCancellation) {
  Event event(loop_.executor());
  auto lost = race(event, 5ms);
  ASSERT_EQ(lost.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(lost.get(), 1u);
  EXPECT_FALSE(event.is_set());

  auto won = race(event, 1h);
  std::this_thread::sleep_for(2ms);
  event.set();
  ASSERT_EQ(won.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(won.get(), 0u);
}

// Cancelling a context ends a wait bound to its cancellation.
TEST_F(EventTest, ContextCancelEndsAWait) {
  Event event(loop_.executor());
  auto ctx = Context::root();
  // The error comes back as a value: an exception carried through a future trips ThreadSanitizer
  // over the uninstrumented reference count of exception_ptr.
  auto waited = asio::co_spawn(
      asio::make_strand(loop_.io()),
      [&event, ctx]() -> asio::awaitable<boost::system::error_code> {
        ContextCancellation cancellation(ctx, co_await asio::this_coro::executor);
        boost::system::error_code ec;
        auto token = asio::bind_cancellation_slot(cancellation.slot(),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        co_await event.async_wait(token);
        co_return ec;
      },
      asio::use_future);
  std::this_thread::sleep_for(2ms);
  ctx->cancel();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), asio::error::operation_aborted);
}

// A handler runs on its own executor, or on the event's when it has none; never inside set().
TEST_F(EventTest, HandlersRunOnTheirExecutor) {
  auto strand = asio::make_strand(loop_.io());
  Event event(loop_.executor());
  std::promise<bool> on_strand;
  std::promise<bool> on_loop;
  event.async_wait(asio::bind_executor(strand, [&](boost::system::error_code ec) {
    on_strand.set_value(!ec && strand.running_in_this_thread());
  }));
  event.async_wait([&](boost::system::error_code ec) {
    on_loop.set_value(!ec && loop_.executor().running_in_this_thread());
  });
  event.set();
  auto strand_result = on_strand.get_future();
  auto loop_result = on_loop.get_future();
  ASSERT_EQ(strand_result.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(loop_result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(strand_result.get());
  EXPECT_TRUE(loop_result.get());
}

TEST_F(EventTest, DestroyingTheEventAbortsItsWaits) {
  std::optional<Event> event(std::in_place, loop_.executor());
  std::promise<boost::system::error_code> result;
  event->async_wait([&](boost::system::error_code ec) { result.set_value(ec); });
  event.reset();
  auto got = result.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), asio::error::operation_aborted);
}

// Sets racing the start of waits and timers racing the sets, on two loop threads: no wait is lost
// and none ends twice.
TEST_F(EventTest, SetsRacingWaitsLoseNothing) {
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Event event(loop_.executor());
    auto first = wait(event);
    auto second = wait(event);
    auto raced = race(event, std::chrono::microseconds(round % 50));
    std::future<void> set;
    if (round % 2 == 0) {
      event.set();
    } else {
      set = set_on_loop(event);
    }
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(raced.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());
    EXPECT_LE(raced.get(), 1u);
    if (set.valid()) set.get();
  }
}

}  // namespace
}  // namespace corbel::actor
