// The in-memory stream: what one end writes the other reads, completions never run inside the
// call that started them, close and deadlines end reads, and steady use allocates nothing.
#include "corbel/actor/pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "alloc_count.hpp"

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

class PipeTest : public ::testing::Test {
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

  void poll() {
    io_.restart();
    io_.poll();
  }

  static bool failedWith(const readOutcome& o, boost::system::error_code e) {
    return o.result && !*o.result && o.result->error().is(std::error_code(e));
  }

  bool starting_ = false;  // inside a call that starts a read
  asio::io_context io_;
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> ends_ = make_pipe(io_);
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
  b_.async_write_all(Bytes{9, 9}, [](types::Status) {});
  poll();  // the waiting read takes the two bytes
  ASSERT_TRUE(own.result && *own.result);

  a_.async_write_all(Bytes{7}, [](types::Status) {});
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
  a_.async_write_all(Bytes{1}, [&late](types::Status st) { late = std::move(st); });
  poll();
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->ok());
}

TEST_F(PipeTest, PassedDeadlineEndsReadsUntilCleared) {
  Bytes into(4);
  readOutcome pending;
  startRead(a_, into, pending);
  poll();
  EXPECT_FALSE(pending.result);
  a_.set_read_deadline(std::chrono::steady_clock::now() - 1s);
  poll();
  EXPECT_TRUE(failedWith(pending, asio::error::timed_out));

  readOutcome again;
  startRead(a_, into, again);
  poll();
  EXPECT_TRUE(failedWith(again, asio::error::timed_out)) << "a passed deadline stays passed";

  a_.set_read_deadline(std::nullopt);
  readOutcome cleared;
  startRead(a_, into, cleared);
  poll();
  EXPECT_FALSE(cleared.result);
  b_.async_write_all(Bytes{1}, [](types::Status) {});
  poll();
  ASSERT_TRUE(cleared.result && *cleared.result);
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

}  // namespace
}  // namespace corbel::actor
