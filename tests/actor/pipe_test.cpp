// The in-memory stream: what one end writes the other reads, completions never run inside the
// call that started them, close, cancel and deadlines end operations, and steady use allocates
// nothing, also with the loop on several threads.
#include "corbel/actor/pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "corbel/actor/loop.hpp"
#include "wait.hpp"

namespace corbel::actor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The outcome of one read, once its handler has run.
struct readOutcome {
  std::optional<types::Result<std::size_t>> result;
  bool ranInsideCall = false;
};

class PipeTest : public ::testing::Test, protected testing::handRunLoop {
 protected:
  // Starts a read on `end`; the io_context runs only on this thread, when the test polls.
  void startRead(Stream& end, std::span<std::uint8_t> into, readOutcome& out) {
    starting_ = true;
    end.async_read_some(into, [&out, this](types::Result<std::size_t> n) {
      out.result = std::move(n);
      out.ranInsideCall = starting_;
    });
    starting_ = false;
  }

  // Written data stays valid until the write's handler has run: the fixture keeps it.
  const Bytes& keep(Bytes data) { return kept_.emplace_back(std::move(data)); }

  static void startWrite(Stream& end, std::span<const std::uint8_t> data,
                         std::optional<types::Status>& out) {
    end.async_write_all(data, [&out](types::Status st) { out = std::move(st); });
  }

  static bool failedWith(const readOutcome& o, boost::system::error_code e) {
    return o.result && !*o.result && o.result->error().is(std::error_code(e));
  }
  static bool failedWith(const std::optional<types::Status>& st, boost::system::error_code e) {
    return st && !st->ok() && st->error().is(std::error_code(e));
  }

  bool starting_ = false;  // inside a call that starts a read
  std::deque<Bytes> kept_;
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> ends_ = make_pipe(io());
  Stream& a_ = *ends_.first;
  Stream& b_ = *ends_.second;
};

TEST_F(PipeTest, BytesArriveInOrderAndHandlersRunFromTheLoop) {
  const Bytes hello = {1, 2, 3, 4, 5};
  bool written = false;
  a_.async_write_all(hello, [&written](types::Status st) { written = st.ok(); });
  EXPECT_FALSE(written) << "a write completes from the loop, not inside the call";

  Bytes into(3);
  readOutcome first;
  startRead(b_, into, first);  // bytes are waiting: still completed from the loop
  poll();
  EXPECT_TRUE(written);
  ASSERT_TRUE(first.result && *first.result);
  EXPECT_FALSE(first.ranInsideCall);
  EXPECT_EQ(**first.result, 3u);
  EXPECT_EQ(into, Bytes({1, 2, 3}));

  readOutcome rest;
  startRead(b_, into, rest);
  poll();
  ASSERT_TRUE(rest.result && *rest.result);
  EXPECT_EQ(**rest.result, 2u);
  EXPECT_EQ(Bytes(into.begin(), into.begin() + 2), Bytes({4, 5}));

  readOutcome waiting;  // nothing written: the read waits until something is
  startRead(b_, into, waiting);
  poll();
  EXPECT_FALSE(waiting.result);
  a_.async_write_all(hello, [](types::Status) {});
  poll();
  ASSERT_TRUE(waiting.result && *waiting.result);
  EXPECT_FALSE(waiting.ranInsideCall);
}

TEST_F(PipeTest, CloseEndsReadsOnBothEndsAndLaterWrites) {
  Bytes into(8);
  readOutcome own;
  startRead(a_, into, own);
  b_.async_write_all(keep({9, 9}), [](types::Status) {});
  poll();  // the waiting read takes the two bytes
  ASSERT_TRUE(own.result && *own.result);

  a_.async_write_all(keep({7}), [](types::Status) {});
  poll();
  readOutcome pending;
  startRead(a_, into, pending);
  a_.close();
  a_.close();  // harmless
  poll();
  EXPECT_TRUE(failedWith(pending, asio::error::operation_aborted));

  // The other end still gets what was written before the close, then the end of the stream.
  readOutcome buffered, eof;
  startRead(b_, into, buffered);
  poll();
  ASSERT_TRUE(buffered.result && *buffered.result);
  EXPECT_EQ(**buffered.result, 1u);
  startRead(b_, into, eof);
  poll();
  EXPECT_TRUE(failedWith(eof, asio::error::eof));

  std::optional<types::Status> late;
  a_.async_write_all(keep({1}), [&late](types::Status st) { late = std::move(st); });
  poll();
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->ok());
}

TEST_F(PipeTest, DroppedEndEndsTheOtherEndsReading) {
  std::optional<types::Status> written;
  startWrite(b_, keep({6}), written);
  poll();
  ends_.second.reset();  // nothing refers to b any more
  Bytes into(4);
  readOutcome before, eof;
  startRead(a_, into, before);
  poll();
  ASSERT_TRUE(before.result && *before.result) << "what was written before still arrives";
  EXPECT_EQ(into[0], 6);
  startRead(a_, into, eof);
  poll();
  EXPECT_TRUE(failedWith(eof, asio::error::eof));
  std::optional<types::Status> refused;
  startWrite(a_, keep({7}), refused);
  poll();
  EXPECT_TRUE(failedWith(refused, asio::error::operation_aborted)) << "nobody reads any more";
}

TEST_F(PipeTest, PassedDeadlineEndsReadsUntilCleared) {
  Bytes into(4);
  readOutcome pending;
  startRead(a_, into, pending);
  poll();
  EXPECT_FALSE(pending.result);
  ASSERT_TRUE(a_.set_deadline(std::chrono::steady_clock::now() - 1s));
  poll();
  EXPECT_TRUE(failedWith(pending, asio::error::timed_out));

  readOutcome again;
  startRead(a_, into, again);
  poll();
  EXPECT_TRUE(failedWith(again, asio::error::timed_out)) << "a passed deadline stays passed";

  ASSERT_TRUE(a_.set_deadline(std::nullopt));
  readOutcome cleared;
  startRead(a_, into, cleared);
  poll();
  EXPECT_FALSE(cleared.result);
  b_.async_write_all(keep({1}), [](types::Status) {});
  poll();
  ASSERT_TRUE(cleared.result && *cleared.result);
}

TEST_F(PipeTest, PassedDeadlineFailsWritesUntilCleared) {
  ASSERT_TRUE(a_.set_deadline(std::chrono::steady_clock::now() - 1s));
  std::optional<types::Status> late;
  startWrite(a_, keep({1}), late);
  Bytes into(4);
  readOutcome nothing;
  startRead(b_, into, nothing);
  poll();
  EXPECT_TRUE(failedWith(late, asio::error::timed_out));
  EXPECT_FALSE(nothing.result) << "a timed-out write hands over nothing";

  ASSERT_TRUE(a_.set_deadline(std::chrono::steady_clock::now() + 1h));
  std::optional<types::Status> written;
  startWrite(a_, keep({2}), written);
  poll();
  ASSERT_TRUE(written && written->ok());
  ASSERT_TRUE(nothing.result && *nothing.result);
  EXPECT_EQ(into[0], 2);
}

TEST_F(PipeTest, DeadlineThatPassesEndsTheWaitingRead) {
  Bytes into(4);
  readOutcome pending;
  startRead(a_, into, pending);
  ASSERT_TRUE(a_.set_deadline(std::chrono::steady_clock::now() + 5ms));
  ASSERT_TRUE(a_.set_deadline(std::chrono::steady_clock::now() + 1h));  // moved later
  const auto start = std::chrono::steady_clock::now();
  runUntil([&] { return std::chrono::steady_clock::now() - start > 30ms; });
  EXPECT_FALSE(pending.result) << "the first deadline no longer holds";

  ASSERT_TRUE(a_.set_deadline(std::chrono::steady_clock::now() + 5ms));  // moved earlier
  runUntil([&] { return pending.result.has_value(); });
  EXPECT_TRUE(failedWith(pending, asio::error::timed_out));
}

TEST_F(PipeTest, DeadlineOfAClosedStreamFails) {
  a_.close();
  EXPECT_FALSE(a_.set_deadline(std::chrono::steady_clock::now() + 1s).ok());
  EXPECT_FALSE(a_.set_deadline(std::nullopt).ok());
}

TEST_F(PipeTest, CancelAbortsTheWaitingReadAndTheStreamStaysUsable) {
  Bytes into(4);
  readOutcome pending;
  startRead(a_, into, pending);
  poll();
  a_.cancel();
  poll();
  EXPECT_TRUE(failedWith(pending, asio::error::operation_aborted));

  a_.cancel();  // nothing pending: no effect on what comes next
  readOutcome next;
  startRead(a_, into, next);
  b_.async_write_all(keep({3}), [](types::Status) {});
  poll();
  ASSERT_TRUE(next.result && *next.result);
  EXPECT_EQ(into[0], 3);
}

TEST_F(PipeTest, CountersCountTheBytesHandedOver) {
  std::optional<types::Status> first, second, late;
  startWrite(a_, keep({1, 2, 3, 4, 5}), first);
  poll();
  startWrite(a_, keep({6, 7, 8}), second);  // one writer at a time
  Bytes into(4);
  readOutcome one, two;
  poll();
  startRead(b_, into, one);
  poll();
  startRead(b_, into, two);
  poll();
  ASSERT_TRUE(first && first->ok() && second && second->ok());
  EXPECT_EQ(a_.bytes_written(), 8u);
  EXPECT_EQ(b_.bytes_read(), 8u);
  EXPECT_EQ(a_.bytes_read(), 0u);
  EXPECT_EQ(b_.bytes_written(), 0u);

  a_.close();
  startWrite(a_, keep({9}), late);
  poll();
  EXPECT_FALSE(late->ok());
  EXPECT_EQ(a_.bytes_written(), 8u) << "a failed write counts nothing";
}

// Only the packet is written, not the headroom in front of it.
TEST_F(PipeTest, OwnedWriteHandsTheBufferBack) {
  types::Bytes storage;
  storage.reserve(1024);
  storage.assign({9, 9, 1, 2, 3});
  const std::uint8_t* const first = storage.data();
  std::optional<types::Status> status;
  types::PacketBuffer back;
  a_.async_write_owned(types::PacketBuffer(std::move(storage), 2),
                       [&](types::Status st, types::PacketBuffer buf) {
                         status = std::move(st);
                         back = std::move(buf);
                       });
  Bytes into(8);
  readOutcome read;
  startRead(b_, into, read);
  poll();
  ASSERT_TRUE(status && status->ok());
  EXPECT_EQ(back.storage().data(), first) << "the same buffer, not a copy";
  EXPECT_GE(back.storage().capacity(), 1024u);
  ASSERT_TRUE(read.result && *read.result);
  EXPECT_EQ(Bytes(into.begin(), into.begin() + **read.result), Bytes({1, 2, 3}));

  a_.close();  // a failed write hands its buffer back too
  status.reset();
  a_.async_write_owned(std::move(back), [&](types::Status st, types::PacketBuffer buf) {
    status = std::move(st);
    back = std::move(buf);
  });
  poll();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->ok());
  EXPECT_EQ(back.storage().data(), first);
}

// `read_some(...) || timer` ends with whichever finishes first; the loser is cancelled, and the
// stream keeps working after a lost read.
TEST_F(PipeTest, ReadRacedWithATimerEndsWithTheWinner) {
  using namespace asio::experimental::awaitable_operators;
  struct raceCase {
    const char* name;
    bool bytesWaiting;
    std::size_t winner;  // 0: the read, 1: the timer
  };
  const raceCase cases[] = {{"bytes waiting", true, 0}, {"nothing written", false, 1}};
  for (const raceCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytesWaiting) b_.async_write_all(keep({4}), [](types::Status) {});
    bool done = false;
    asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<void> {
          Bytes into(4);
          asio::steady_timer timer(io(), c.bytesWaiting ? 1h : 5ms);
          auto reading = a_.read_some(into);
          auto waiting = timer.async_wait(asio::use_awaitable);
          auto race = std::move(reading) || std::move(waiting);
          auto winner = co_await std::move(race);
          EXPECT_EQ(winner.index(), c.winner);
          b_.async_write_all(keep({5}), [](types::Status) {});
          auto again = a_.read_some(into);
          auto n = co_await std::move(again);
          EXPECT_TRUE(n && *n == 1 && into[0] == 5) << "the stream still reads";
          done = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    runUntil([&] { return done; });
    EXPECT_TRUE(done);
  }
}

// Reading and writing keep their completions in the stream's own memory.
TEST_F(PipeTest, SteadyReadingAndWritingAllocatesNothing) {
  Bytes out(512, 0x5a);
  Bytes into(512);
  std::size_t exchanged = 0;
  auto round = [&] {
    bool wrote = false, read = false;
    a_.async_write_all(out, [&wrote](types::Status st) { wrote = st.ok(); });
    b_.async_read_some(into, [&read](types::Result<std::size_t> n) { read = n.ok(); });
    poll();
    exchanged += (wrote && read) ? 1 : 0;
  };
  for (int i = 0; i < 10; ++i) round();  // the pipe's buffer reaches its size
  const auto before = testing::this_thread_allocs();
  for (int i = 0; i < 1000; ++i) round();
  EXPECT_EQ(testing::this_thread_allocs().allocations - before.allocations, 0);
  EXPECT_EQ(exchanged, 1010u);
}

// Keeps one read or one write going on a stream until the stream is closed: a failure other than
// the end starts the next operation, as a link does after a time-out it tolerates.
struct pump {
  std::shared_ptr<Stream> stream;
  const std::atomic<bool>& closing;
  Bytes buffer = Bytes(64, 0x11);
  std::atomic<bool> ended{false};

  bool goOn(const types::Failure& f) {
    return !closing.load() && !f.is(std::error_code(boost::system::error_code(asio::error::eof)));
  }
  void read() {
    stream->async_read_some(buffer, [this](types::Result<std::size_t> n) {
      if (n || goOn(n.error())) return read();
      ended = true;
    });
  }
  void write() {
    stream->async_write_all(buffer, [this](types::Status st) {
      if (st || goOn(st.error())) return write();
      ended = true;
    });
  }
};

// Two loop threads run both ends while two other threads cancel, move deadlines and close them:
// every chain of operations ends, and nothing races (this test runs under ThreadSanitizer too).
TEST(PipeStressTest, ConcurrentCloseCancelDeadlinesReadsAndWrites) {
  Loop loop(2);
  for (int round = 0; round < 20; ++round) {
    auto [a, b] = make_pipe(loop.io());
    std::atomic<bool> closing{false};
    pump pumps[] = {{a, closing}, {a, closing}, {b, closing}, {b, closing}};
    pumps[0].read();
    pumps[1].write();
    pumps[2].read();
    pumps[3].write();
    auto meddle = [&closing](Stream& s, Stream& other, int seed) {
      for (int i = 0; i < 50; ++i) {
        const auto now = std::chrono::steady_clock::now();
        switch ((i + seed) % 4) {
          case 0:
            (void)s.set_deadline(now + std::chrono::microseconds(200 * (i % 5)));
            break;
          case 1:
            (void)s.set_deadline(std::nullopt);
            break;
          case 2:
            other.cancel();
            break;
          case 3:
            (void)other.set_deadline(now - 1ms);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      (void)s.set_deadline(std::nullopt);
      (void)other.set_deadline(std::nullopt);
      closing = true;
      s.close();
    };
    std::thread one(meddle, std::ref(*a), std::ref(*b), 0);
    std::thread two(meddle, std::ref(*b), std::ref(*a), 1);
    one.join();
    two.join();
    EXPECT_TRUE(testing::eventually([&] {
      for (const pump& p : pumps) {
        if (!p.ended) return false;
      }
      return true;
    })) << "round "
        << round;
    EXPECT_LE(b->bytes_read(), a->bytes_written());
    EXPECT_LE(a->bytes_read(), b->bytes_written());
  }
}

// The cancellation of a lost read crosses threads: the timer completes on one loop thread while
// the read waits on the stream's strand on either. The racing coroutine has a strand of its own,
// as Asio's cancellation slots require.
TEST(PipeStressTest, ReadsRacedWithTimersOnTwoLoopThreads) {
  using namespace asio::experimental::awaitable_operators;
  Loop loop(2);
  auto [a, b] = make_pipe(loop.io());
  auto racing = asio::co_spawn(
      asio::make_strand(loop.io()),
      [a = a, b = b]() -> asio::awaitable<bool> {
        const Bytes one{1};
        Bytes into(4);
        for (int i = 0; i < 200; ++i) {
          if (i % 3 == 0) {
            auto writing = b->write_all(one);
            if (!co_await std::move(writing)) co_return false;
          }
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::microseconds(100 * (i % 4)));
          auto reading = a->read_some(into);
          auto waiting = timer.async_wait(asio::use_awaitable);
          auto race = std::move(reading) || std::move(waiting);
          (void)co_await std::move(race);
        }
        auto writing = b->write_all(one);
        (void)co_await std::move(writing);
        auto reading = a->read_some(into);  // after 200 races the stream still reads
        auto n = co_await std::move(reading);
        co_return n.ok();
      },
      asio::use_future);
  ASSERT_EQ(racing.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(racing.get());
  a->close();
  b->close();
}

}  // namespace
}  // namespace corbel::actor
