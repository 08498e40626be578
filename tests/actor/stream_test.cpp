// The strand-owning stream base under a real Asio transport (a UNIX socket pair): the transport
// runs only on the strand, the base turns its aborted operations into time-outs and closes,
// completes through Asio's own handlers without allocating, and the orderly ends of a link.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "alloc_count.hpp"
#include "corbel/actor/strand_stream.hpp"
#include "wait.hpp"

namespace corbel::actor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;
#ifdef _WIN32
// Windows has no socketpair: a loopback TCP connection stands in for it.
using local = asio::ip::tcp;
// The acceptor binds to port 0, so the system picks a free port, and `local_endpoint()` tells `a`
// which one it got.
void connectPair(local::socket& a, local::socket& b) {
  local::acceptor acceptor(b.get_executor(), {asio::ip::address_v4::loopback(), 0});
  // Connecting before accepting works on a single thread: the listening socket's backlog completes
  // the connection, and `accept` then collects it.
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
}
#else
using local = asio::local::stream_protocol;
void connectPair(local::socket& a, local::socket& b) {
  asio::local::connect_pair(a, b);
}
#endif

types::Failure failureOf(error_code ec) {
  return types::Failure::system(std::error_code(ec));
}

// The wrapped case shows that the check sees through added context to the cause. The text case
// uses the same words as an end of stream but carries no such error code, so it must not count as
// orderly.
TEST(OrderlyEndTest, OnlyTheEndOfStreamAndTheOwnCloseAreOrderly) {
  const struct {
    const char* name;
    types::Failure failure;
    bool orderly;
  } cases[] = {
      {"end of stream", failureOf(asio::error::eof), true},
      {"closed here", failureOf(asio::error::operation_aborted), true},
      {"wrapped end of stream", types::Failure::wrap("reading", failureOf(asio::error::eof)), true},
      {"time-out", failureOf(asio::error::timed_out), false},
      {"reset", failureOf(asio::error::connection_reset), false},
      {"routing error", types::Failure(types::Error::ErrClosed), false},
      {"text", types::Failure::text("end of stream"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_orderly_end(c.failure), c.orderly) << c.name;
  }
}

// A transport as real ones are written: Asio operations on a socket made on the strand, with the
// base's completions as their handlers. It records whether it ever ran off the strand.
class SocketStream final : public StrandStream {
 public:
  // The base is constructed before `socket_`, so `strand()` is ready to be the socket's executor.
  // Handlers without an executor of their own therefore run on the strand.
  SocketStream(asio::io_context& io, local::socket& peer) : StrandStream(io), socket_(strand()) {
    connectPair(socket_, peer);
  }

  // Writes through a composed operation with a large state, as protocol libraries (TLS,
  // WebSocket) nest theirs: each layer takes operation memory of its own.
  void nestWrites() { nested_ = true; }
  bool ranOffStrand() const { return offStrand_; }
  std::string local_address() const override { return "socket:local"; }
  std::string remote_address() const override { return "socket:remote"; }

 private:
  void do_read_some(std::span<std::uint8_t> into, ReadDone done) override {
    check();
    socket_.async_read_some(asio::buffer(into.data(), into.size()), std::move(done));
  }
  void do_write_all(std::span<const std::uint8_t> data, WriteDone done) override {
    check();
    if (!nested_) {
      asio::async_write(socket_, asio::buffer(data.data(), data.size()), std::move(done));
      return;
    }
    // The composed operation calls this lambda twice: once with the default arguments to start the
    // write, then with the write's result. `self` owns the lambda, so moving it into `async_write`
    // carries `started` and the 600-byte `state` along as part of the handler.
    asio::async_compose<WriteDone, void(error_code, std::size_t)>(
        [this, data, started = false, state = std::array<char, 600>{}](
            auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          (void)state;
          // The flag is set before `self` is moved away, so the moved copy already knows that its
          // next call is the completion.
          if (std::exchange(started, true)) return self.complete(ec, n);
          asio::async_write(socket_, asio::buffer(data.data(), data.size()), std::move(self));
        },
        done, socket_);
  }
  void do_cancel() override {
    check();
    socket_.cancel();
  }
  void do_close() override {
    check();
    error_code ignored;
    socket_.close(ignored);
  }
  // Sticky: one call off the strand keeps the flag set, however many correct calls follow.
  void check() { offStrand_ = offStrand_ || !strand().running_in_this_thread(); }

  local::socket socket_;
  bool nested_ = false;
  bool offStrand_ = false;
};

// `io()` comes from a base class, so the loop exists before the sockets below and outlives them.
class StrandStreamTest : public ::testing::Test, protected testing::handRunLoop {
 protected:
  // `out` is captured by reference and must live until the read completes. Reads share `into_`, so
  // only one may be outstanding at a time.
  void startRead(std::optional<types::Result<std::size_t>>& out) {
    stream_->async_read_some(into_, [&out](types::Result<std::size_t> n) { out = std::move(n); });
  }
  void expectSteadyExchangesAllocateNothing();
  // False while the read is unfinished, and also when it succeeded; only a failure carrying `e`
  // matches.
  static bool failedWith(const std::optional<types::Result<std::size_t>>& r, error_code e) {
    return r && !*r && r->error().is(std::error_code(e));
  }

  local::socket peer_{io()};
  // Declared after `peer_`, because constructing the stream connects that socket.
  std::shared_ptr<SocketStream> stream_ = std::make_shared<SocketStream>(io(), peer_);
  Bytes into_ = Bytes(512);
};

// The peer never writes, so each read can end only by being aborted. Closing comes last because
// the stream is of no use afterwards.
TEST_F(StrandStreamTest, AbortedSocketReadsFailForTheReasonTheyWereAbortedFor) {
  std::optional<types::Result<std::size_t>> timedOut, cancelled, closed, later;
  startRead(timedOut);
  // Runs the work already queued, so that the read can reach the socket before something aborts
  // it.
  poll();
  ASSERT_TRUE(stream_->set_deadline(std::chrono::steady_clock::now() + 5ms));
  runUntil([&] { return timedOut.has_value(); });
  EXPECT_TRUE(failedWith(timedOut, asio::error::timed_out));

  // Clears the expired deadline, so that only `cancel()` can end the next read.
  ASSERT_TRUE(stream_->set_deadline(std::nullopt));
  startRead(cancelled);
  poll();
  stream_->cancel();
  runUntil([&] { return cancelled.has_value(); });
  EXPECT_TRUE(failedWith(cancelled, asio::error::operation_aborted));

  startRead(closed);
  poll();
  stream_->close();
  runUntil([&] { return closed.has_value(); });
  EXPECT_TRUE(failedWith(closed, asio::error::operation_aborted));
  startRead(later);
  runUntil([&] { return later.has_value(); });
  EXPECT_TRUE(failedWith(later, asio::error::operation_aborted));
  EXPECT_FALSE(stream_->ranOffStrand());
}

TEST_F(StrandStreamTest, SteadySocketReadingAndWritingAllocatesNothing) {
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested writes" : "plain writes");
    if (nested) {
      // The assignment replaces the old peer socket and yields `peer_` itself, which the new
      // stream then connects. A fresh stream also restarts the byte count checked at the end of
      // each pass.
      stream_ = std::make_shared<SocketStream>(io(), peer_ = local::socket(io()));
      stream_->nestWrites();
    }
    expectSteadyExchangesAllocateNothing();
  }
}

void StrandStreamTest::expectSteadyExchangesAllocateNothing() {
  const Bytes out(512, 0x5a);
  Bytes echo(512);
  std::size_t exchanged = 0;
  // One round trip: the stream writes 512 bytes, the peer reads them and sends them back with
  // blocking calls, and the stream reads until all have returned.
  auto round = [&] {
    bool wrote = false;
    stream_->async_write_all(out, [&wrote](types::Status st) { wrote = st.ok(); });
    runUntil([&] { return wrote; });
    asio::read(peer_, asio::buffer(echo));  // the bytes are in the socket already
    asio::write(peer_, asio::buffer(echo));
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, say 200 and then 312, so each one continues at
    // offset `got`. A failure ends the loop and leaves the round uncounted.
    for (bool failed = false; got < into_.size() && !failed;) {
      std::optional<types::Result<std::size_t>> n;
      stream_->async_read_some(std::span(into_).subspan(got),
                               [&n](types::Result<std::size_t> r) { n = std::move(r); });
      runUntil([&] { return n.has_value(); });
      // `n` is still empty if `runUntil` gave up waiting; otherwise `*n` may hold an error.
      failed = !n || !*n;
      got += failed ? 0 : **n;
    }
    exchanged += (wrote && got == into_.size()) ? 1 : 0;
  };
  // Warm-up rounds, left out of the measurement, let one-time allocations happen first.
  for (int i = 0; i < 10; ++i) round();
  // The count is per thread, which suffices because the handlers run on this thread, inside
  // `runUntil`.
  const auto before = testing::this_thread_allocs();
  for (int i = 0; i < 200; ++i) round();
  EXPECT_EQ(testing::this_thread_allocs().allocations - before.allocations, 0);
  // Shows that the allocation-free rounds really moved data: 10 warm-up rounds plus 200 measured
  // ones.
  EXPECT_EQ(exchanged, 210u);
  // The warm-up counts here too: 210 rounds of 512 bytes make 107520.
  EXPECT_EQ(stream_->bytes_written(), 210u * 512);
  EXPECT_FALSE(stream_->ranOffStrand());
}

}  // namespace
}  // namespace corbel::actor
