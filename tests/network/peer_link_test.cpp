// Peer links seen from the wire: one real node linked over an in-memory pipe to a neighbour that
// the test drives by hand, frame by frame.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "corbel/actor/pipe.hpp"
#include "corbel/network/packet_conn.hpp"
#include "corbel/network/peers.hpp"
#include "corbel/network/router_messages.hpp"
#include "corbel/network/wire.hpp"
#include "hex.hpp"
#include "tools/mesh/mesh.hpp"

namespace corbel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::fromHex;
using types::Bytes;
using types::Error;
using types::Result;
using types::Status;

constexpr auto kLimit = 10s;  // for things that do happen; generous for sanitised builds

struct keyPair {
  PublicKey pub;
  PrivateKey priv;
};

keyPair newKey() {
  keyPair k;
  crypto_sign_keypair(k.pub.data(), k.priv.data());
  return k;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename M>
Bytes frameOf(wirePacketType type, const M& message) {
  Bytes out;
  wireAppendFrame(out, type, message);
  return out;
}

// A frame with a raw body of the given type.
Bytes rawFrame(std::uint8_t type, const Bytes& body) {
  Bytes out;
  wireAppendUint(out, body.size() + 1);
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `from`'s answer to a request of `node`, signed by `from` as parent.
routerSigRes signedResponse(const keyPair& from, const PublicKey& node, peerPort port) {
  routerSigRes res{{3, 99}, port, {}};
  res.psig = sign(from.priv, res.bytesForSig(node, from.pub).view());
  return res;
}

// `k` announcing itself as a root.
routerAnnounce rootAnnounce(const keyPair& k) {
  routerAnnounce ann;
  static_cast<routerSigReq&>(ann) = {1, 1234};
  ann.key = ann.parent = k.pub;
  ann.psig = sign(k.priv, ann.bytesForSig(k.pub, k.pub).view());
  ann.sig = ann.psig;
  return ann;
}

bool isType(const Bytes& frame, wirePacketType t) {
  return !frame.empty() && frame[0] == static_cast<std::uint8_t>(t);
}

// The far end of one link: the test reads and writes its frames; `link` is the node's side.
class fakeNeighbour {
 public:
  fakeNeighbour(asio::io_context& io, keyPair key, std::shared_ptr<actor::Stream> stream)
      : key(std::move(key)), stream(std::move(stream)), io_(io) {}

  const keyPair key;
  const std::shared_ptr<actor::Stream> stream;
  std::future<Status> link;

  void write(Bytes bytes) {
    auto written = asio::co_spawn(
        io_,
        [s = stream, bytes = std::move(bytes)]() -> asio::awaitable<Status> {
          auto writing = s->write_all(bytes);
          co_return co_await std::move(writing);
        },
        asio::use_future);
    ASSERT_TRUE(written.get());
  }

  // The next frame (type byte and body), or the read's failure: a time-out after `limit`, or the
  // end of the stream once the node has closed its end.
  Result<Bytes> read(std::chrono::nanoseconds limit = kLimit) {
    auto reading = asio::co_spawn(
        io_,
        [this, limit]() -> asio::awaitable<std::optional<Result<Bytes>>> {
          stream->set_read_deadline(std::chrono::steady_clock::now() + limit);
          std::array<std::uint8_t, 4096> buf;
          for (;;) {
            if (auto frame = takeFrame()) co_return Result<Bytes>(std::move(*frame));
            auto some = stream->read_some(buf);
            auto n = co_await std::move(some);
            if (!n) co_return Result<Bytes>(std::move(n).error());
            pending_.insert(pending_.end(), buf.begin(), buf.begin() + *n);
          }
        },
        asio::use_future);
    return *reading.get();
  }

  // Reads until a frame of type `t`, skipping others; a failure if none comes.
  Result<Bytes> readType(wirePacketType t, std::chrono::nanoseconds limit = kLimit) {
    for (;;) {
      auto frame = read(limit);
      if (!frame || isType(*frame, t)) return frame;
    }
  }

  // Everything the node wrote before it closed the link; fails the test on a time-out.
  std::vector<Bytes> drain() {
    std::vector<Bytes> frames;
    for (;;) {
      auto frame = read();
      if (!frame) {
        EXPECT_FALSE(isTimeout(frame.error())) << "the node did not close its end";
        return frames;
      }
      frames.push_back(std::move(*frame));
    }
  }

  bool ended(std::chrono::nanoseconds limit = kLimit) {
    return link.wait_for(limit) == std::future_status::ready;
  }

  // The port the node knows this neighbour by, from its answer to a signature request.
  peerPort askPort(const PublicKey& node) {
    const routerSigReq req{42, ++nonce_};
    write(frameOf(wirePacketType::typeSigReq, req));
    for (;;) {
      auto frame = readType(wirePacketType::typeSigRes);
      if (!frame) {
        ADD_FAILURE() << "no signature response: " << frame.error().message();
        return 0;
      }
      routerSigRes res;
      const std::span<const std::uint8_t> body(frame->data() + 1, frame->size() - 1);
      if (!res.decode(body)) {
        ADD_FAILURE() << "undecodable signature response";
        return 0;
      }
      if (res.seq != req.seq || res.nonce != req.nonce) continue;
      EXPECT_TRUE(res.check(key.pub, node)) << "the response must be signed by the node";
      return res.port;
    }
  }

  static bool isTimeout(const types::Failure& f) { return f.code() == std::errc::timed_out; }

 private:
  std::optional<Bytes> takeFrame() {
    std::span<const std::uint8_t> rest(pending_);
    std::uint64_t length = 0;
    if (!wireChopUint(length, rest) || rest.size() < length) return std::nullopt;
    const std::size_t start = pending_.size() - rest.size();
    Bytes frame(pending_.begin() + start, pending_.begin() + start + length);
    pending_.erase(pending_.begin(), pending_.begin() + start + length);
    return frame;
  }

  asio::io_context& io_;
  Bytes pending_;
  std::uint64_t nonce_ = 0;
};

// Sets the link timers (and the router's maintenance period) directly.
Option linkTimers(Duration keepAlive, Duration timeout, Duration maintenance) {
  return [=](config& c) {
    c.peerKeepAliveDelay = keepAlive;
    c.peerTimeout = timeout;
    c.maintenancePeriod = maintenance;
  };
}

class PeerLink : public testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  void TearDown() override {
    if (node_ && !node_->IsClosed()) (void)node_->Close();
    for (auto& f : fakes_) {
      if (f->link.valid()) {
        EXPECT_TRUE(f->ended()) << "a link outlived the closed node";
      }
      f->stream->close();
    }
    fakes_.clear();
    loop_.stop();
  }

  PacketConn& startNode(std::vector<Option> options = {}) {
    nodeKey_ = newKey();
    auto conn = PacketConn::NewPacketConn(loop_.io(), nodeKey_.priv, options);
    EXPECT_TRUE(conn);
    node_ = std::move(conn).value();
    return *node_;
  }

  // Hands one end of a new pipe to the node as a link to `key`; the test keeps the other end.
  fakeNeighbour& connect(const keyPair& key) {
    auto [ours, theirs] = actor::make_pipe(loop_.io());
    auto fake = std::make_unique<fakeNeighbour>(loop_.io(), key, theirs);
    fake->link = asio::co_spawn(
        asio::make_strand(loop_.io()),
        [node = node_, k = key.pub, s = ours]() -> asio::awaitable<Status> {
          auto running = node->handleConn(k, s, 0);
          co_return co_await std::move(running);
        },
        asio::use_future);
    fakes_.push_back(std::move(fake));
    return *fakes_.back();
  }

  const PublicKey& nodeKey() const { return nodeKey_.pub; }
  const config& settings() { return node_->core().config; }

  actor::Loop loop_{2};
  keyPair nodeKey_;
  std::shared_ptr<PacketConn> node_;
  std::vector<std::unique_ptr<fakeNeighbour>> fakes_;
};

// --- keep-alives and the read time-out -----------------------------------------------------------

TEST_F(PeerLink, SilentNeighbourIsDroppedAfterPeerTimeout) {
  startNode({WithTimeScale(15)});
  const auto start = std::chrono::steady_clock::now();
  auto& fake = connect(newKey());

  auto first = fake.read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(isType(*first, wirePacketType::typeSigReq));
  auto second = fake.read();
  ASSERT_TRUE(second);
  EXPECT_TRUE(isType(*second, wirePacketType::typeBloom));

  ASSERT_TRUE(fake.ended());
  const Status st = fake.link.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), std::errc::timed_out) << st.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, settings().peerTimeout);
  // A neighbour that never spoke is never sent a keep-alive.
  for (const Bytes& frame : fake.drain()) {
    EXPECT_FALSE(isType(frame, wirePacketType::typeKeepAlive));
  }
}

TEST_F(PeerLink, SignedMessageIsAnsweredAndKeepAlivesAreNot) {
  constexpr auto kKeepAlive = 40ms;
  constexpr auto kTimeout = 400ms;
  startNode({linkTimers(kKeepAlive, kTimeout, 10ms)});
  auto& fake = connect(newKey());
  // The node's first words: a request and a bloom filter at once, its own info at the next pass.
  ASSERT_TRUE(fake.readType(wirePacketType::typeAnnounce));

  fake.write(frameOf(wirePacketType::typeAnnounce, rootAnnounce(fake.key)));
  const auto sent = std::chrono::steady_clock::now();
  auto answer = fake.read();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, fromHex("01")) << "nothing else to say: a keep-alive";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kKeepAlive);

  // Its own keep-alive armed no read deadline: the link outlives a silence longer than kTimeout.
  auto quiet = fake.read(kTimeout * 3 / 2);
  ASSERT_FALSE(quiet) << "unexpected frame of type " << int((*quiet)[0]);
  EXPECT_TRUE(fakeNeighbour::isTimeout(quiet.error())) << quiet.error().message();
  EXPECT_FALSE(fake.ended(0s));

  // Keep-alives are not answered, not even by a keep-alive.
  fake.write(cat({fromHex("01 01"), fromHex("01 01"), fromHex("01 01")}));
  auto unanswered = fake.read(kKeepAlive * 5);
  ASSERT_FALSE(unanswered) << "unexpected frame of type " << int((*unanswered)[0]);
  EXPECT_TRUE(fakeNeighbour::isTimeout(unanswered.error())) << unanswered.error().message();
  EXPECT_FALSE(fake.ended(0s));
}

TEST(PeerLinkMesh, IdleLinkedNodesExchangeNothing) {
  ostrelld::mesh::mesh m(2, {.threads = 2, .time_scale = 20, .seed = 3, .extra = {}});
  m.link(0, 1);
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  const auto period = m.maintenance_period();

  // Settle: the last blooms, announcements and keep-alives of the convergence go out.
  std::uint64_t frames = m.counters().frames;
  const auto settleBy = std::chrono::steady_clock::now() + kLimit;
  for (auto stableSince = std::chrono::steady_clock::now();;) {
    std::this_thread::sleep_for(period / 4);
    const auto now = std::chrono::steady_clock::now();
    if (m.counters().frames != frames) {
      frames = m.counters().frames;
      stableSince = now;
    } else if (now - stableSince >= 3 * period) {
      break;
    }
    ASSERT_LT(now, settleBy) << "the links never went quiet";
  }

  // Well below routerRefresh, which reissues the root's info.
  const auto window = 10 * period;
  ASSERT_LT(window * 4, m.node(0).core().config.routerRefresh);
  const auto windowEnd = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < windowEnd) {
    std::this_thread::sleep_for(period / 2);
    ASSERT_EQ(m.counters().frames, frames);
  }
  EXPECT_EQ(m.running_links(), 2u) << "quiet links must not time out";
}

// --- malformed input -----------------------------------------------------------------------------

TEST_F(PeerLink, MalformedInputEndsLinkWithItsError) {
  startNode();
  const std::uint64_t max = settings().peerMaxMessageSize;
  auto lengthOnly = [](std::uint64_t length) {
    Bytes out;
    wireAppendUint(out, length);
    return out;
  };
  auto dummy = [](std::size_t size) { return rawFrame(0, Bytes(size - 1, 0xee)); };
  const Bytes empty = fromHex("00");
  const Bytes sigReq = frameOf(wirePacketType::typeSigReq, routerSigReq{1, 1});

  struct malformed {
    std::string name;
    std::function<Bytes(const keyPair& fake)> input;
    std::optional<Error> error;  // nothing: any failure will do
  };
  const std::vector<malformed> cases = {
      {"empty frame", [&](const keyPair&) { return empty; }, Error::ErrEmptyMessage},
      {"unknown type", [](const keyPair&) { return fromHex("01 0a"); },
       Error::ErrUnrecognizedMessage},
      {"highest type byte", [](const keyPair&) { return fromHex("01 ff"); },
       Error::ErrUnrecognizedMessage},
      {"length above the maximum", [&](const keyPair&) { return lengthOnly(max + 1); },
       Error::ErrOversizedMessage},
      {"largest 64-bit length", [](const keyPair&) { return fromHex("ffffffffffffffffff01"); },
       Error::ErrOversizedMessage},
      {"length overflowing 64 bits", [](const keyPair&) { return fromHex("ffffffffffffffffff02"); },
       std::nullopt},
      {"over-long length", [](const keyPair&) { return fromHex("8080808080808080808080"); },
       std::nullopt},
      // Frames that are fine must not end the link: the empty frame behind them does.
      {"dummy frame of the largest length",
       [&](const keyPair&) {
         return cat({dummy(max), empty});
       },
       Error::ErrEmptyMessage},
      {"dummy frames across the read buffer",
       [&](const keyPair&) {
         return cat({dummy(3000), dummy(3000), dummy(5000), empty});
       },
       Error::ErrEmptyMessage},
      {"signature request",
       [&](const keyPair&) {
         return cat({sigReq, empty});
       },
       Error::ErrEmptyMessage},
      {"truncated signature request", [](const keyPair&) { return rawFrame(2, fromHex("01 80")); },
       Error::ErrDecode},
      {"signature request with trailing bytes",
       [](const keyPair&) { return rawFrame(2, fromHex("01 01 00")); }, Error::ErrDecode},
      {"signature response",
       [&](const keyPair& k) {
         return cat({frameOf(wirePacketType::typeSigRes, signedResponse(k, nodeKey(), 1)), empty});
       },
       Error::ErrEmptyMessage},
      {"signature response with a bad signature",
       [&](const keyPair& k) {
         auto res = signedResponse(k, nodeKey(), 1);
         res.psig[5] ^= 1;
         return frameOf(wirePacketType::typeSigRes, res);
       },
       Error::ErrBadMessage},
      {"signature response for another node",
       [&](const keyPair& k) {
         return frameOf(wirePacketType::typeSigRes, signedResponse(k, newKey().pub, 1));
       },
       Error::ErrBadMessage},
      {"signature response with port 0",
       [&](const keyPair& k) {
         return frameOf(wirePacketType::typeSigRes, signedResponse(k, nodeKey(), 0));
       },
       Error::ErrBadMessage},
      {"truncated signature response",
       [&](const keyPair& k) {
         Bytes f = frameOf(wirePacketType::typeSigRes, signedResponse(k, nodeKey(), 1));
         f[0] -= 1;
         f.pop_back();
         return f;
       },
       Error::ErrDecode},
      {"root announcement",
       [&](const keyPair& k) {
         return cat({frameOf(wirePacketType::typeAnnounce, rootAnnounce(k)), empty});
       },
       Error::ErrEmptyMessage},
      {"announcement with a bad signature",
       [](const keyPair& k) {
         auto ann = rootAnnounce(k);
         ann.sig[0] ^= 0x80;
         return frameOf(wirePacketType::typeAnnounce, ann);
       },
       Error::ErrBadMessage},
      {"announcement with a bad parent signature",
       [](const keyPair& k) {
         const keyPair parent = newKey();
         routerAnnounce ann;
         static_cast<routerSigReq&>(ann) = {2, 7};
         ann.port = 3;
         ann.key = k.pub;
         ann.parent = parent.pub;
         ann.sig = sign(k.priv, ann.bytesForSig(k.pub, parent.pub).view());
         ann.psig = sign(k.priv, ann.bytesForSig(k.pub, parent.pub).view());  // not the parent's
         return frameOf(wirePacketType::typeAnnounce, ann);
       },
       Error::ErrBadMessage},
      {"announcement of a non-root with port 0",
       [](const keyPair& k) {
         const keyPair parent = newKey();
         routerAnnounce ann;
         static_cast<routerSigReq&>(ann) = {2, 7};
         ann.key = k.pub;
         ann.parent = parent.pub;
         ann.sig = sign(k.priv, ann.bytesForSig(k.pub, parent.pub).view());
         ann.psig = sign(parent.priv, ann.bytesForSig(k.pub, parent.pub).view());
         return frameOf(wirePacketType::typeAnnounce, ann);
       },
       Error::ErrBadMessage},
      {"truncated announcement",
       [](const keyPair& k) {
         Bytes f = frameOf(wirePacketType::typeAnnounce, rootAnnounce(k));
         Bytes body(f.begin() + 3, f.end() - 1);  // after the two length bytes and the type
         return rawFrame(4, body);
       },
       Error::ErrDecode},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = connect(newKey());
    fake.write(c.input(fake.key));
    ASSERT_TRUE(fake.ended());
    const Status st = fake.link.get();
    ASSERT_FALSE(st);
    if (c.error) {
      EXPECT_TRUE(st.is(*c.error)) << st.error().message();
    }
    (void)fake.drain();  // and the node closed its end
  }
  EXPECT_EQ(node_->core().peers->actor.block([this] { return node_->core().peers->_linkCount(); }),
            0u);
}

// --- ports ---------------------------------------------------------------------------------------

TEST_F(PeerLink, PortsAreSharedPerKeyAndReused) {
  startNode({[](config& c) { c.peerTimeout = std::chrono::minutes(1); }});
  const keyPair a = newKey(), b = newKey();

  auto& a1 = connect(a);
  EXPECT_EQ(a1.askPort(nodeKey()), 1u) << "the smallest free port";
  auto& b1 = connect(b);
  EXPECT_EQ(b1.askPort(nodeKey()), 2u);
  auto& a2 = connect(a);
  EXPECT_EQ(a2.askPort(nodeKey()), 1u) << "a second link to a key shares its port";

  auto close = [](fakeNeighbour& f) {
    f.stream->close();
    ASSERT_TRUE(f.ended());
    (void)f.link.get();
  };
  close(a1);
  auto& c1 = connect(newKey());
  EXPECT_EQ(c1.askPort(nodeKey()), 3u) << "the key still has a link: its port stays taken";

  close(a2);
  auto& d1 = connect(newKey());
  EXPECT_EQ(d1.askPort(nodeKey()), 1u) << "the key's last link went: its port is free again";
  close(b1);
  auto& e1 = connect(a);
  EXPECT_EQ(e1.askPort(nodeKey()), 2u) << "a returning key takes the smallest free port";
  auto& f1 = connect(newKey());
  EXPECT_EQ(f1.askPort(nodeKey()), 4u);
}

// --- hand-over errors and closing ----------------------------------------------------------------

TEST_F(PeerLink, HandOverRefusesBadKeys) {
  auto& node = startNode();
  const std::string hex = types::to_hex(nodeKey());
  Bytes own(nodeKey().begin(), nodeKey().end());
  Bytes shortKey = own;
  shortKey.pop_back();
  Bytes longKey = own;
  longKey.push_back(0);

  const struct {
    std::string name;
    Bytes key;
    std::string message;
  } cases[] = {
      {"own key", own, "ErrBadKey: Expected " + hex + ", Found " + hex},
      {"31 bytes", shortKey, "ErrBadKey"},
      {"33 bytes", longKey, "ErrBadKey"},
      {"small-order point", fromHex("01" + std::string(62, '0')), "ErrBadKey"},
      {"not canonical", fromHex(std::string(62, 'f') + "7f"), "ErrBadKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = actor::make_pipe(loop_.io());
    const Status st = node.HandleConn(c.key, ours, 0);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.is(Error::ErrBadKey));
    EXPECT_EQ(st.error().message(), c.message);
    fakeNeighbour far(loop_.io(), newKey(), theirs);
    EXPECT_TRUE(far.drain().empty()) << "the refused connection is closed and left unused";
  }
}

TEST_F(PeerLink, CloseEndsLinksAndRefusesNewOnes) {
  auto& node = startNode();
  auto& fake = connect(newKey());
  ASSERT_TRUE(fake.readType(wirePacketType::typeBloom));

  ASSERT_TRUE(node.Close());
  EXPECT_TRUE(fake.ended()) << "closing the node ends its links";
  (void)fake.drain();

  auto [ours, theirs] = actor::make_pipe(loop_.io());
  const keyPair other = newKey();
  const Status late = node.HandleConn(other.pub, ours, 0);
  EXPECT_TRUE(late.is(Error::ErrClosed)) << (late ? "ok" : late.error().message());
  fakeNeighbour far(loop_.io(), other, theirs);
  EXPECT_TRUE(far.drain().empty());

  const Status again = node.Close();
  EXPECT_TRUE(again.is(Error::ErrClosed));
}

}  // namespace
}  // namespace corbel::network
