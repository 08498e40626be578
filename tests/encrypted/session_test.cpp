// The session protocol and the session manager, seen from a peer that the test plays by hand: a
// node with the session layer is linked to a bare routing node, and the test writes and reads the
// session messages itself, byte for byte, with its own keys.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "corbel/actor/pipe.hpp"
#include "corbel/encrypted/internal/e2c/e2c.hpp"
#include "corbel/encrypted/packet_conn.hpp"
#include "corbel/encrypted/session_messages.hpp"
#include "corbel/network/pool.hpp"
#include "corbel/network/router.hpp"

namespace corbel::encrypted {
namespace {

using namespace std::chrono_literals;
using types::Bytes;
using types::Error;

constexpr auto kLimit = 10s;      // for things that do happen; generous for sanitised builds
constexpr auto kNothing = 300ms;  // long enough for an answer that should not come to have come

struct edKeys {
  edPub pub{};
  edPriv priv{};
};

edKeys newEdKeys() {
  edKeys k;
  crypto_sign_keypair(k.pub.data(), k.priv.data());
  return k;
}

const Bytes kPassword{'p', 'w'};

class SessionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // The node under test (with `config`), linked to the hand-played peer, and reading.
  void start(sessionConfig config = {}) {
    const std::vector<network::Option> fast{network::WithTimeScale(20)};
    auto made = PacketConn::NewPacketConnWithPassword(loop_.io(), a_.priv, kPassword, fast, config);
    ASSERT_TRUE(made);
    node_ = std::move(made).value();
    auto raw = network::PacketConn::NewPacketConn(loop_.io(), b_.priv, fast);
    ASSERT_TRUE(raw);
    peer_ = std::move(raw).value();
    auto [pa, pb] = actor::make_pipe(loop_.io());
    links_.push_back(
        std::async(std::launch::async, [this, s = pa] { return node_->HandleConn(b_.pub, s, 0); }));
    links_.push_back(
        std::async(std::launch::async, [this, s = pb] { return peer_->HandleConn(a_.pub, s, 0); }));
    // Paths both ways first, so that no message waits for a lookup (which holds only the latest).
    for (auto [conn, key] :
         {std::pair{&node_->routing(), b_.pub}, std::pair{peer_.get(), a_.pub}}) {
      auto& r = *conn->core().router;
      const auto until = std::chrono::steady_clock::now() + kLimit;
      while (
          !r.actor.block([&r, key = key] { return r.pathfinder._hasPath(key); }).value_or(true)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        conn->SendLookup(key);  // again: the first may go before the tree has formed
        std::this_thread::sleep_for(10ms);
      }
    }
    reader_ = std::async(std::launch::async, [this] {
      std::array<std::uint8_t, 70000> buf;
      while (true) {
        auto got = node_->ReadFrom(buf);
        if (!got) return;
        std::lock_guard lock(mu_);
        delivered_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->n));
        cv_.notify_all();
      }
    });
  }

  void TearDown() override {
    if (node_) {
      (void)node_->Close();
      (void)peer_->Close();
      reader_.wait();
      for (auto& l : links_) l.wait();
    }
    loop_.stop();
  }

  // The next session message the node sent to the peer, or nothing within `limit`.
  std::optional<Bytes> sent(std::chrono::nanoseconds limit = kLimit) {
    peer_->SetReadDeadline(std::chrono::steady_clock::now() + limit);
    std::array<std::uint8_t, 70000> buf;
    auto got = peer_->ReadFrom(buf);
    if (!got) return std::nullopt;
    return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->n));
  }
  // The next message, which must be an init or ack of `type`; its record.
  sessionInit sentInit(sessionType type) {
    auto msg = sent();
    EXPECT_TRUE(msg && !msg->empty() && (*msg)[0] == static_cast<std::uint8_t>(type));
    if (!msg) return {};
    auto init = decryptInit(*msg, peerBox_, a_.pub, group_.bytes());
    EXPECT_TRUE(init);
    return init.value_or(sessionInit{});
  }
  void send(std::span<const std::uint8_t> msg) { ASSERT_TRUE(peer_->WriteTo(msg, a_.pub)); }
  void sendInit(sessionType type, const sessionInit& init) {
    Bytes msg;
    encryptInit(msg, type, init, b_.priv, a_.pub, group_.bytes());
    send(msg);
  }
  // A traffic message with counters c, a and nonce n, sealed with `key`.
  static Bytes traffic(std::uint64_t c, std::uint64_t a, std::uint64_t n, const boxShared& key,
                       const boxPub& next, const Bytes& payload) {
    types::PacketBuffer p = network::allocPacket(payload.size());
    std::copy(payload.begin(), payload.end(), p.data());
    sealTraffic(p, {c, a, n, 0}, next, key);
    return Bytes(p.bytes().begin(), p.bytes().end());
  }

  // The next payload the node read, or nothing within `limit`.
  std::optional<Bytes> delivered(std::chrono::nanoseconds limit = kLimit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !delivered_.empty(); })) return std::nullopt;
    Bytes d = std::move(delivered_.front());
    delivered_.erase(delivered_.begin());
    return d;
  }

  // A session that the peer opened with an init, and its keys as the peer knows them: the
  // node's ack announced `ack`; the peer sends with its next key and the node's current one.
  struct established {
    boxKeys current, next;  // the peer's
    sessionInit ack;        // the node's
  };
  established establish() {
    established e{newBoxKeys(), newBoxKeys(), {}};
    sendInit(sessionType::init, newSessionInit(e.current.pub, e.next.pub, 0));
    e.ack = sentInit(sessionType::ack);
    return e;
  }
  // The node's session with the peer, read inside the session.
  std::uint64_t ratchetTwice(Duration interval);

  template <typename F>
  auto inSession(F f) {
    auto s = node_->sessions.actor.block([this] { return node_->sessions._session(b_.pub); });
    EXPECT_TRUE(s && *s);
    auto result = (*s)->actor.block([&] { return f(**s); });
    EXPECT_TRUE(result);
    return result.value_or(0);
  }

  actor::Loop loop_{2};
  edKeys a_ = newEdKeys();  // the node under test
  edKeys b_ = newEdKeys();  // the peer played by the test
  const boxPriv peerBox_ = e2c::Ed25519PrivateKeyToCurve25519(b_.priv);
  const groupAuth group_ = newGroupAuth(kPassword);
  std::shared_ptr<PacketConn> node_;
  std::shared_ptr<network::PacketConn> peer_;
  std::vector<std::future<types::Status>> links_;
  std::future<void> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> delivered_;
};

TEST_F(SessionTest, WritesBeforeTheAckSendOneInitEachAndOnlyTheLastPacketArrives) {
  start();
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(node_->WriteTo(Bytes{i}, b_.pub));
  const sessionInit first = sentInit(sessionType::init);
  EXPECT_EQ(first.keySeq, 0u);
  EXPECT_EQ(sentInit(sessionType::init), first);
  EXPECT_EQ(sentInit(sessionType::init), first);

  const boxKeys current = newBoxKeys(), next = newBoxKeys();
  sendInit(sessionType::ack, newSessionInit(current.pub, next.pub, 0));
  // The node answers the ack with its own, its offered next key now its send key, then sends the
  // last packet with that key against the peer's current one.
  const sessionInit ack = sentInit(sessionType::ack);
  EXPECT_EQ(ack.current, first.next);
  EXPECT_EQ(ack.keySeq, 1u);
  auto msg = sent();
  ASSERT_TRUE(msg);
  auto header = parseTraffic(*msg);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->senderKeySeq, 1u);
  EXPECT_EQ(header->receiverKeySeq, 0u);
  types::PacketBuffer p(Bytes(msg->begin(), msg->end()), 0);
  boxPub theirNext;
  ASSERT_EQ(openTraffic(p, *header, boxSharedKey(first.next, current.priv), theirNext),
            trafficOpened::ok);
  EXPECT_EQ(Bytes(p.bytes().begin(), p.bytes().end()), Bytes{3});
  EXPECT_EQ(theirNext, ack.next);
  EXPECT_EQ(sent(kNothing), std::nullopt);
}

TEST_F(SessionTest, AnUnansweredBufferExpires) {
  sessionConfig c;
  c.bufferExpiry = 100ms;
  start(c);
  ASSERT_TRUE(node_->WriteTo(Bytes{1}, b_.pub));
  sentInit(sessionType::init);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node_->sessions.actor.block([this] { return node_->sessions._bufferCount(); }), 0u);
  // A late ack now finds no buffer: it makes a session with fresh keys, answered with an ack and
  // no packet.
  const boxKeys current = newBoxKeys(), next = newBoxKeys();
  sendInit(sessionType::ack, newSessionInit(current.pub, next.pub, 0));
  sentInit(sessionType::ack);
  EXPECT_EQ(sent(kNothing), std::nullopt);
}

TEST_F(SessionTest, AnIdleSessionEndsAndTheNextWriteStartsAHandshake) {
  sessionConfig c;
  c.sessionIdle = 100ms;
  start(c);
  establish();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(node_->sessions.actor.block([this] { return node_->sessions._sessionCount(); }), 0u);
  ASSERT_TRUE(node_->WriteTo(Bytes{1}, b_.pub));
  sentInit(sessionType::init);
}

TEST_F(SessionTest, TrafficFromAPeerWithoutASessionIsAnsweredWithAnInit) {
  start();
  send(traffic(1, 1, 1, boxSharedKey(newBoxKeys().pub, newBoxKeys().priv), {}, Bytes{9}));
  EXPECT_EQ(sentInit(sessionType::init).keySeq, 0u);
  EXPECT_EQ(delivered(kNothing), std::nullopt);
}

TEST_F(SessionTest, AnswersToUnknownTrafficStayWithinTheirBudget) {
  sessionConfig c;
  c.initAnswersBurst = 2;
  c.initAnswersPerSecond = 0;
  start(c);
  const boxShared key = boxSharedKey(newBoxKeys().pub, newBoxKeys().priv);
  for (std::uint64_t n = 1; n <= 5; ++n) send(traffic(1, 1, n, key, {}, Bytes{9}));
  sentInit(sessionType::init);
  sentInit(sessionType::init);
  EXPECT_EQ(sent(kNothing), std::nullopt);
}

TEST_F(SessionTest, AnInitOfSeqZeroStillOpensASession) {
  start();
  const boxKeys current = newBoxKeys(), next = newBoxKeys();
  sendInit(sessionType::init, {current.pub, next.pub, 0, 0});
  EXPECT_EQ(sentInit(sessionType::ack).keySeq, 1u);
}

TEST_F(SessionTest, AnInitThatIsNotNewerChangesNothing) {
  start();
  const boxKeys current = newBoxKeys(), next = newBoxKeys();
  const sessionInit init = newSessionInit(current.pub, next.pub, 0);
  sendInit(sessionType::init, init);
  sentInit(sessionType::ack);
  sendInit(sessionType::init, init);  // the same seq, with a new ephemeral key
  EXPECT_EQ(sent(kNothing), std::nullopt);
  EXPECT_EQ(inSession([](sessionInfo& s) { return s._localKeySeq(); }), 1u);
}

TEST_F(SessionTest, HandshakesOfOtherNetworksAndOtherMessagesAreDropped) {
  start();
  const boxKeys current = newBoxKeys(), next = newBoxKeys();
  Bytes noPassword;
  encryptInit(noPassword, sessionType::init, newSessionInit(current.pub, next.pub, 0), b_.priv,
              a_.pub, {});
  Bytes otherType = noPassword;
  otherType[0] = 4;
  for (const Bytes& msg : {noPassword, otherType, Bytes{}, Bytes{0}, Bytes(192, 1)}) send(msg);
  EXPECT_EQ(sent(kNothing), std::nullopt);
}

TEST_F(SessionTest, TrafficOnAnEstablishedSession) {
  start();
  const established e = establish();
  // The peer sends with its next key against the node's current one (the node's second slot).
  const boxShared key = boxSharedKey(e.ack.current, e.next.priv);
  const boxKeys k = newBoxKeys();

  Bytes shortest = traffic(1, 1, 1, key, k.pub, {});
  ASSERT_EQ(shortest.size(), kSessionTrafficMinSize);
  send(Bytes(shortest.begin(), shortest.end() - 1));  // 51 bytes: dropped
  send(shortest);
  EXPECT_EQ(delivered(), Bytes{});
  send(shortest);  // a replay, dropped without an answer
  send(traffic(1, 1, 2, key, k.pub, Bytes{7}));
  EXPECT_EQ(delivered(), Bytes{7});
  send(traffic(1, 1, 1, key, k.pub, Bytes{8}));  // an older nonce
  EXPECT_EQ(delivered(kNothing), std::nullopt);
  EXPECT_EQ(sent(kNothing), std::nullopt);

  // The counters two ahead fit no slot: the node offers its keys anew.
  send(traffic(3, 2, 3, key, k.pub, Bytes{9}));
  sentInit(sessionType::init);
  // A body that does not open brings an init too.
  Bytes forged = traffic(1, 2, 4, key, k.pub, Bytes{10});
  forged.back() ^= 1;
  send(forged);
  sentInit(sessionType::init);
  EXPECT_EQ(delivered(kNothing), std::nullopt);
}

// Two packets from the peer, each with its next key: the first steps the ratchet; the second
// steps it again only if the interval has passed. The node's key sequence after both.
std::uint64_t SessionTest::ratchetTwice(Duration interval) {
  sessionConfig c;
  c.ratchetInterval = interval;
  start(c);
  const established e = establish();
  EXPECT_EQ(inSession([](sessionInfo& s) { return s._localKeySeq(); }), 1u);
  const boxKeys k1 = newBoxKeys();
  send(traffic(1, 1, 1, boxSharedKey(e.ack.current, e.next.priv), k1.pub, Bytes{1}));
  EXPECT_EQ(delivered(), Bytes{1});
  EXPECT_EQ(inSession([](sessionInfo& s) { return s._localKeySeq(); }), 2u);
  // The peer's next key now is k1, and the node's current key what it announced as next.
  send(traffic(2, 2, 1, boxSharedKey(e.ack.next, k1.priv), newBoxKeys().pub, Bytes{2}));
  EXPECT_EQ(delivered(), Bytes{2});
  return inSession([](sessionInfo& s) { return s._localKeySeq(); });
}

TEST_F(SessionTest, TrafficStepsTheRatchetAtMostOncePerInterval) {
  EXPECT_EQ(ratchetTwice(std::chrono::hours(1)), 2u);
}

TEST_F(SessionTest, TrafficStepsTheRatchetAgainOnceTheIntervalPassed) {
  EXPECT_EQ(ratchetTwice(Duration(0)), 3u);
}

}  // namespace
}  // namespace corbel::encrypted
