// The routing packet connection seen by its user: MTU and the refusals of WriteTo, the read side
// (short buffers, deadlines, close, datagrams that wait for a reader) and the settings it is made
// with. A node alone can send to itself once it knows its own path, which keeps these tests free
// of links.
#include "corbel/network/packet_conn.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "corbel/network/router.hpp"
#include "hex.hpp"
#include "packets.hpp"

namespace corbel::network {
namespace {

using namespace std::chrono_literals;
using test::bytesOf;
using test::fromHex;
using test::packetOf;
using types::Bytes;
using types::Error;
using types::Result;
using ReadResult = Result<PacketConn::readResult>;

constexpr auto kLimit = 10s;  // for things that do happen; generous for sanitised builds
// Long enough for a read that should be waiting to have returned if it were not.
constexpr auto kStillWaiting = 100ms;

struct keyPair {
  PublicKey pub;
  PrivateKey priv;
};

// Needs sodium_init to have run, which SetUp does before each fixture test.
keyPair newKey() {
  keyPair k;
  crypto_sign_keypair(k.pub.data(), k.priv.data());
  return k;
}

// Makes `n` bytes counting up from `tag` and wrapping at 256, so datagrams with different tags
// differ from their first byte and a test can tell which one it received.
Bytes datagram(std::size_t n, std::uint8_t tag) {
  Bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(tag + i);
  return d;
}

class PacketConnTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Open connections are closed while the loop still runs, and the loop is stopped last. Tests
  // that closed their own connection are skipped here, as a second Close returns an error.
  void TearDown() override {
    for (auto& conn : conns_) {
      if (!conn->IsClosed()) (void)conn->Close();
    }
    loop_.stop();
  }

  // A node that knows the path to itself, so that what it writes to its own key is delivered.
  PacketConn& startNode(std::vector<Option> options = {}) {
    // Each call makes a new identity and overwrites key_, so self() names the node started last.
    // Earlier nodes stay open in conns_ until TearDown.
    key_ = newKey();
    auto made = PacketConn::NewPacketConn(loop_.io(), key_.priv, options);
    EXPECT_TRUE(made);
    conns_.push_back(std::move(made).value());
    PacketConn& conn = *conns_.back();
    // The node looks up its own key and so learns a path to itself. The check below runs on the
    // router's actor and blocks until it is done, so a test only starts writing once the path is
    // there.
    conn.SendLookup(key_.pub);
    router& r = *conn.core().router;
    EXPECT_EQ(r.actor.block([&r, this] { return r.pathfinder._hasPath(key_.pub); }), true);
    return conn;
  }

  // Waits until everything written so far has reached the connection's receive side.
  static void settle(PacketConn& conn) {
    // The order matters: the router's actor passes datagrams on to the connection's actor. Waiting
    // for the connection first could miss one that the router had yet to hand over.
    conn.core().router->actor.block([] {});
    conn.actor.block([] {});
  }

  // Runs the blocking ReadFrom on its own thread, so the test can watch it wait and then end it by
  // a datagram, a deadline or Close. The buffer is shared with the caller and cut to the bytes
  // read on success. The future of std::async waits for its thread when destroyed, so a test
  // should end the read before dropping it.
  static std::future<ReadResult> readAsync(PacketConn& conn, std::size_t bufferSize,
                                           std::shared_ptr<Bytes> into = {}) {
    return std::async(std::launch::async, [&conn, bufferSize, into] {
      auto buffer = into ? into : std::make_shared<Bytes>();
      buffer->resize(bufferSize);
      auto got = conn.ReadFrom(*buffer);
      if (got) buffer->resize(got->n);
      return got;
    });
  }

  // One read of up to `bufferSize` bytes that must end within the limit.
  static std::optional<ReadResult> readNow(PacketConn& conn, Bytes* out = nullptr,
                                           std::size_t bufferSize = 2000) {
    auto buffer = std::make_shared<Bytes>();
    auto f = readAsync(conn, bufferSize, buffer);
    if (f.wait_for(kLimit) != std::future_status::ready) return std::nullopt;
    auto got = f.get();
    if (out != nullptr) *out = *buffer;
    return got;
  }

  // A read that did not finish in time (nullopt) counts as false, just like one that succeeded or
  // failed with another error.
  static bool failsWith(const std::optional<ReadResult>& r, Error e) {
    return r && !r->ok() && r->error().is(e);
  }

  const PublicKey& self() const { return key_.pub; }

  // Members are destroyed in reverse order, so conns_ releases its connections before the loop
  // they run on goes away.
  actor::Loop loop_{2};
  keyPair key_;
  std::vector<std::shared_ptr<PacketConn>> conns_;
};

// --- settings ------------------------------------------------------------------------------------

TEST(PacketConnConfig, DefaultsAndLaterOptionsWin) {
  const config defaults = makeConfig({});
  EXPECT_EQ(defaults.routerRefresh, 240s);
  EXPECT_EQ(defaults.routerTimeout, 300s);
  EXPECT_EQ(defaults.peerKeepAliveDelay, 1s);
  EXPECT_EQ(defaults.peerTimeout, 3s);
  EXPECT_EQ(defaults.peerMaxMessageSize, 1048576u);
  EXPECT_EQ(defaults.pathTimeout, 60s);
  EXPECT_EQ(defaults.pathThrottle, 1s);
  PublicKey key;
  key.fill(0xa5);
  EXPECT_EQ(defaults.bloomTransform(key), key);
  defaults.pathNotify(key);  // does nothing, but is callable

  // Each option is given twice with different values, so the result tells which one took effect:
  // 200 rather than 100, a key starting with 1 rather than 0, and 2 rather than 1 from the
  // callback.
  int notified = 0;
  const config c = makeConfig({
      WithPeerMaxMessageSize(100),
      WithBloomTransform([](const PublicKey&) { return PublicKey{}; }),
      WithPathNotify([&notified](const PublicKey&) { notified = 1; }),
      WithPeerMaxMessageSize(200),
      WithBloomTransform([](const PublicKey&) { return PublicKey{1}; }),
      WithPathNotify([&notified](const PublicKey&) { notified = 2; }),
  });
  EXPECT_EQ(c.peerMaxMessageSize, 200u);
  EXPECT_EQ(c.bloomTransform(key), PublicKey{1});
  c.pathNotify(key);
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(c.pathTimeout, 60s) << "options leave the other settings at their defaults";

  // The scale divides every duration checked here: 240 s / 20 = 12 s, 3 s / 20 = 150 ms. The
  // message size is not a time and stays as it was.
  const config scaled = makeConfig({WithTimeScale(20)});
  EXPECT_EQ(scaled.routerRefresh, 12s);
  EXPECT_EQ(scaled.routerTimeout, 15s);
  EXPECT_EQ(scaled.peerKeepAliveDelay, 50ms);
  EXPECT_EQ(scaled.peerTimeout, 150ms);
  EXPECT_EQ(scaled.pathTimeout, 3s);
  EXPECT_EQ(scaled.pathThrottle, 50ms);
  EXPECT_EQ(scaled.maintenancePeriod, 50ms);
  EXPECT_EQ(scaled.peerMaxMessageSize, 1048576u);
}

// --- making and writing --------------------------------------------------------------------------

TEST_F(PacketConnTest, InvalidPublicHalfOfThePrivateKeyIsRefused) {
  struct badCase {
    std::string name;
    std::string publicHex;
  };
  // Three encodings that are no usable Ed25519 public key. The last is 2^255 - 1 in little-endian
  // order, which is not below the field prime 2^255 - 19 and so not a reduced coordinate.
  const badCase cases[] = {
      {"zero key", std::string(64, '0')},
      {"identity point", "01" + std::string(62, '0')},
      {"not canonical", std::string(62, 'f') + "7f"},
  };
  for (const badCase& c : cases) {
    PrivateKey secret = newKey().priv;
    const Bytes pub = fromHex(c.publicHex);
    // A libsodium signing key is the 32-byte seed followed by the 32-byte public key. Only the
    // second half is replaced, so the seed stays valid and the refusal must come from the public
    // half.
    std::copy(pub.begin(), pub.end(), secret.begin() + 32);
    auto made = PacketConn::NewPacketConn(loop_.io(), secret);
    ASSERT_FALSE(made) << c.name;
    EXPECT_TRUE(made.error().is(Error::ErrBadKey)) << c.name;
  }
}

TEST_F(PacketConnTest, MtuIsMaxMessageSizeLessTheTrafficOverhead) {
  struct mtuCase {
    std::vector<Option> options;
    std::uint64_t mtu;
  };
  // The overhead is 77 bytes in each row: 1048576 - 77 = 1048499 and 1000 - 77 = 923. The last row
  // also shows that the MTU follows the later of two size options.
  const mtuCase cases[] = {
      {{}, 1048499},
      {{WithPeerMaxMessageSize(131070)}, 130993},
      {{WithPeerMaxMessageSize(5000), WithPeerMaxMessageSize(1000)}, 923},
  };
  const PublicKey other = newKey().pub;
  for (const mtuCase& c : cases) {
    SCOPED_TRACE(c.mtu);
    PacketConn& conn = startNode(c.options);
    ASSERT_EQ(conn.MTU(), c.mtu);
    // Tries both sides of the boundary. The node was given no path to `other`, so success means
    // that the datagram was accepted, not that it arrived.
    auto fits = conn.WriteTo(Bytes(c.mtu, 1), other);
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, c.mtu);
    auto over = conn.WriteTo(Bytes(c.mtu + 1, 1), other);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(Error::ErrOversizedMessage));
  }
}

TEST_F(PacketConnTest, WriteRefusals) {
  PacketConn& conn = startNode({WithPeerMaxMessageSize(1000)});
  const PublicKey other = newKey().pub;
  const Bytes small(10, 1);
  // One byte over the MTU, which is 1000 - 77 = 923 for this node.
  const Bytes big(924, 1);
  struct writeCase {
    std::string name;
    Bytes data;
    Bytes address;
    Error open, closed;  // ErrUndefined: accepted
  };
  // The rows fix which refusal wins when several apply: a closed connection comes before a bad
  // address, and a bad address before an oversized payload.
  const writeCase cases[] = {
      {"fine", small, Bytes(other.begin(), other.end()), Error::ErrUndefined, Error::ErrClosed},
      {"31-byte address", small, Bytes(31, 7), Error::ErrBadAddress, Error::ErrClosed},
      {"33-byte address", small, Bytes(33, 7), Error::ErrBadAddress, Error::ErrClosed},
      {"no address", small, Bytes(), Error::ErrBadAddress, Error::ErrClosed},
      {"too long", big, Bytes(other.begin(), other.end()), Error::ErrOversizedMessage,
       Error::ErrClosed},
      {"too long and a bad address", big, Bytes(31, 7), Error::ErrBadAddress, Error::ErrClosed},
  };
  // The open pass has to come first, because the same connection is used for both and closing it
  // cannot be undone.
  for (bool closed : {false, true}) {
    if (closed) {
      ASSERT_TRUE(conn.Close());
    }
    for (const writeCase& c : cases) {
      const Error want = closed ? c.closed : c.open;
      auto wrote = conn.WriteTo(c.data, c.address);
      if (want == Error::ErrUndefined) {
        ASSERT_TRUE(wrote) << c.name;
        EXPECT_EQ(*wrote, c.data.size());
      } else {
        ASSERT_FALSE(wrote) << c.name << (closed ? " after close" : "");
        EXPECT_TRUE(wrote.error().is(want)) << c.name << ": " << wrote.error().message();
      }
    }
  }
  EXPECT_TRUE(conn.IsClosed());
  EXPECT_TRUE(conn.Close().is(Error::ErrClosed)) << "a second Close";
}

// --- reading -------------------------------------------------------------------------------------

TEST_F(PacketConnTest, ShortBufferGetsTheFrontOfTheDatagram) {
  PacketConn& conn = startNode();
  EXPECT_EQ(conn.LocalAddr().key(), self());
  const Bytes sent = datagram(100, 0);
  ASSERT_TRUE(conn.WriteTo(sent, self()));
  Bytes got;
  // No settle is needed before this read: if the datagram has not arrived yet, the read waits for
  // it.
  auto r = readNow(conn, &got, 10);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->n, 10u);
  EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + 10));
  EXPECT_EQ((*r)->from.key(), self());

  // The other 90 bytes are gone with it.
  conn.SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(failsWith(readNow(conn), Error::ErrTimeout));
}

TEST_F(PacketConnTest, PastDeadlineTimesOutAtOnceAndClearingItWaitsAgain) {
  PacketConn& conn = startNode();
  conn.SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(failsWith(readNow(conn), Error::ErrTimeout));
  EXPECT_TRUE(failsWith(readNow(conn), Error::ErrTimeout)) << "a passed deadline stays passed";

  conn.SetReadDeadline(std::nullopt);
  auto waiting = readAsync(conn, 100);
  // Still waiting after this time shows that clearing the deadline took effect; otherwise the read
  // would have timed out at once, as the two above did.
  EXPECT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  ASSERT_TRUE(conn.WriteTo(datagram(5, 1), self()));
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 5u);
}

TEST_F(PacketConnTest, DeadlineSetWhileReadingEndsTheRead) {
  PacketConn& conn = startNode();
  // Deadlines already past, due now and shortly ahead must each wake a read that is already
  // waiting.
  const std::chrono::milliseconds fromNow[] = {-1000ms, 0ms, 30ms};
  for (auto d : fromNow) {
    // The deadline of the previous round has passed and would end the next read at once, so it is
    // cleared first.
    conn.SetReadDeadline(std::nullopt);
    auto waiting = readAsync(conn, 100);
    // Makes sure that the read is pending before the deadline changes; without this wait the case
    // could turn into a read started after its deadline.
    ASSERT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
    conn.SetReadDeadline(std::chrono::steady_clock::now() + d);
    ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready) << d.count() << " ms";
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::ErrTimeout));
  }
}

TEST_F(PacketConnTest, ReplacedDeadlineNoLongerFires) {
  PacketConn& conn = startNode();
  // Kept in a variable so that the sleep below is measured from the replaced deadline itself,
  // however long the steps between take.
  const auto soon = std::chrono::steady_clock::now() + 20ms;
  conn.SetReadDeadline(soon);
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 1h);
  auto waiting = readAsync(conn, 100);
  // Well past the replaced deadline, the read still waits.
  std::this_thread::sleep_until(soon + kStillWaiting);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  conn.SetReadDeadline(std::nullopt);
  ASSERT_TRUE(conn.WriteTo(datagram(3, 0), self()));
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST_F(PacketConnTest, CloseEndsAWaitingReadAndEveryLaterOne) {
  PacketConn& conn = startNode();
  auto waiting = readAsync(conn, 100);
  // The read has to be pending here, so that Close is what ends it. The later readNow covers a
  // read started after Close.
  ASSERT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout);
  ASSERT_TRUE(conn.Close());
  ASSERT_EQ(waiting.wait_for(kLimit), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::ErrClosed));
  EXPECT_TRUE(failsWith(readNow(conn), Error::ErrClosed));
  EXPECT_TRUE(conn.Close().is(Error::ErrClosed));
}

// The asynchronous form ends the same three ways, and its callback runs on a loop thread.
TEST_F(PacketConnTest, CallbackReadsEndByDatagramDeadlineOrClose) {
  PacketConn& conn = startNode();
  struct outcome {
    ReadResult result;
    bool onLoop;
  };
  // Starts one asynchronous read and returns a future for its outcome. The promise is shared with
  // the callback because that may run after this lambda has returned. The caller's buffer must
  // stay alive until then.
  auto readOnce = [&conn](Bytes& buffer) {
    auto done = std::make_shared<std::promise<outcome>>();
    auto got = done->get_future();
    conn.asyncReadFrom(buffer, [done, &conn](ReadResult r) {
      // Whether this is a loop thread can only be asked inside the callback, so the answer travels
      // with the result.
      done->set_value({std::move(r), conn.core().io.get_executor().running_in_this_thread()});
    });
    return got;
  };

  Bytes buffer(100);
  const Bytes sent = datagram(7, 3);
  ASSERT_TRUE(conn.WriteTo(sent, self()));
  auto first = readOnce(buffer);
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  outcome o = first.get();
  ASSERT_TRUE(o.result);
  EXPECT_TRUE(o.onLoop);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(o.result->n)), sent);

  auto timedOut = readOnce(buffer);
  conn.SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  ASSERT_EQ(timedOut.wait_for(kLimit), std::future_status::ready);
  o = timedOut.get();
  EXPECT_TRUE(!o.result && o.result.error().is(Error::ErrTimeout));
  EXPECT_TRUE(o.onLoop);

  // Without clearing the passed deadline, this read would end with ErrTimeout before Close could
  // end it.
  conn.SetReadDeadline(std::nullopt);
  auto closed = readOnce(buffer);
  EXPECT_EQ(closed.wait_for(kStillWaiting), std::future_status::timeout);
  ASSERT_TRUE(conn.Close());
  ASSERT_EQ(closed.wait_for(kLimit), std::future_status::ready);
  o = closed.get();
  EXPECT_TRUE(!o.result && o.result.error().is(Error::ErrClosed));
  EXPECT_TRUE(o.onLoop);
}

TEST_F(PacketConnTest, UnreadDatagramsWaitInArrivalOrderUpToTheLimit) {
  struct keepCase {
    std::uint64_t maxMessageSize;
    std::size_t written;
    std::size_t kept;  // the newest ones
  };
  // A datagram delivered to this node queues as a traffic message with empty paths and the
  // watermark lowered to 0: 67 bytes more than its payload of 100.
  const keepCase cases[] = {
      {1048576, 30, 30},
      {1000, 10, 5},
      {400, 4, 2},
  };
  for (const keepCase& c : cases) {
    SCOPED_TRACE(c.maxMessageSize);
    // A new node per case starts with an empty queue and its own drop counter.
    PacketConn& conn = startNode({WithPeerMaxMessageSize(c.maxMessageSize)});
    for (std::size_t i = 0; i < c.written; ++i) {
      ASSERT_TRUE(conn.WriteTo(datagram(100, static_cast<std::uint8_t>(i)), self()));
    }
    // All datagrams must be queued before the first read. A read in between would free room, and
    // fewer of the old ones would be dropped.
    settle(conn);
    // Reading starts at the oldest survivor: with 10 written and 5 kept, datagrams 5 to 9 come out
    // in that order.
    for (std::size_t i = c.written - c.kept; i < c.written; ++i) {
      Bytes got;
      auto r = readNow(conn, &got);
      ASSERT_TRUE(r && r->ok()) << "datagram " << i;
      EXPECT_EQ(got, datagram(100, static_cast<std::uint8_t>(i)));
    }
    conn.SetReadDeadline(std::chrono::steady_clock::now() - 1s);
    EXPECT_TRUE(failsWith(readNow(conn), Error::ErrTimeout)) << "nothing more was kept";
    // Every datagram pushed out of the queue is counted, here 0, 5 and 2 for the three cases.
    EXPECT_EQ(conn.Drops().receiveQueueFull.load(), c.written - c.kept);
  }
}

TEST_F(PacketConnTest, BatchFormsHandBuffersOverInOrder) {
  PacketConn& conn = startNode({WithPeerMaxMessageSize(1000)});
  std::vector<PacketConn::datagram> out(5);
  // The payloads are 30, 31, 924, 33 and 34 bytes long. The middle one is a byte over the MTU of
  // 923.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = {packetOf(datagram(i == 2 ? conn.MTU() + 1 : 30 + i, static_cast<std::uint8_t>(i))),
              self()};
  }
  auto taken = conn.WriteBatch(out);
  ASSERT_TRUE(taken);
  // The refused datagram does not stop the batch: the two after it are still taken.
  EXPECT_EQ(*taken, 4u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // An emptied payload means that the connection took over the buffer.
    EXPECT_EQ(out[i].payload.empty(), i != 2) << "only the oversized datagram stays with us";
  }
  // With all four accepted datagrams queued, the batch read below can fill its three slots at
  // once.
  settle(conn);

  std::vector<PacketConn::datagram> in(3);
  in[0].payload =
      packetOf(Bytes(500, 9));  // an old buffer: it goes to the pool, nothing is copied into it
  auto first = conn.ReadBatch(in);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, 3u);
  // Datagram 2 was refused, so the order received skips from 1 to 3; the last entry is left for
  // the second read.
  const std::size_t expected[] = {0, 1, 3, 4};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bytesOf(in[i].payload),
              datagram(30 + expected[i], static_cast<std::uint8_t>(expected[i])));
    EXPECT_EQ(in[i].peer, self());
  }
  std::promise<Result<std::size_t>> rest;
  conn.asyncReadBatch(in, [&rest](Result<std::size_t> n) { rest.set_value(std::move(n)); });
  // Blocks until the callback has delivered, which keeps `rest` and `in` alive for as long as the
  // read needs them.
  auto last = rest.get_future().get();
  ASSERT_TRUE(last);
  ASSERT_EQ(*last, 1u) << "a batch read returns what is there";
  EXPECT_EQ(bytesOf(in[0].payload), datagram(34, 4));

  ASSERT_TRUE(conn.Close());
  // The first batch emptied this slot, so it gets a new payload that only the closed state can
  // refuse.
  out[0] = {packetOf(datagram(10, 1)), self()};
  EXPECT_TRUE(!conn.WriteBatch(out) && conn.WriteBatch(out).error().is(Error::ErrClosed));
  auto afterClose = conn.ReadBatch(in);
  EXPECT_TRUE(!afterClose && afterClose.error().is(Error::ErrClosed));
}

TEST_F(PacketConnTest, ReadThatTimedOutLeavesTheOldestDatagramFirst) {
  PacketConn& conn = startNode();
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(conn.WriteTo(datagram(20, i), self()));
  // Puts all three in the queue first, so the timed-out read below meets waiting datagrams.
  settle(conn);
  conn.SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  // A passed deadline wins over queued data: the read fails although three datagrams are there,
  // and it must not use one up. The reads after it therefore start at datagram 0.
  EXPECT_TRUE(failsWith(readNow(conn), Error::ErrTimeout));
  conn.SetReadDeadline(std::nullopt);
  for (std::uint8_t i = 0; i < 3; ++i) {
    Bytes got;
    auto r = readNow(conn, &got);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(got, datagram(20, i)) << "read " << int(i);
  }
}

}  // namespace
}  // namespace corbel::network
