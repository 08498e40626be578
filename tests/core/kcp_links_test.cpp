// Node cores linked over kcp://, and the KCP transport on its own (dial and listen with no link
// manager on them): another password, lost datagrams that parity covers, the listener's session
// table (a conversation that starts over, sessions that open no stream, a flood of them), the end
// of a stream, the keep-alive and its time-out, and the listener's close.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/address/address.hpp"
#include "src/core/kcp/datagram_sealer.hpp"
#include "src/core/kcp/engine.hpp"
#include "src/core/kcp/fec.hpp"
#include "tests/core/kcp_fixture.hpp"
#include "tests/core/node_fixture.hpp"

namespace ostrelld::core {
namespace {

using namespace testing;

constexpr const char* kKcpListen = "kcp://127.0.0.1:0";

kcpSettings shortSettings() {
  kcpSettings settings;
  settings.keepAlive = 100ms;
  settings.keepAliveTimeout = 400ms;
  settings.streamWait = 300ms;
  settings.closeLinger = 300ms;
  settings.pendingPerListener = 4;
  return settings;
}

coreOptions kcpOptions() {
  coreOptions options = fastOptions();
  options.links.handshakeTimeout = 3s;
  options.links.kcp = shortSettings();
  return options;
}

kcpSealerFactory sealersFor(std::string password) {
  return [password] {
    return kcp::newAesGcmSealer(std::span<const std::uint8_t, 32>(
        reinterpret_cast<const std::uint8_t*>(password.data()), 32));
  };
}

const kcpSealerFactory kSealers = sealersFor(kPassword);

std::shared_ptr<kcpSession> sessionOf(const StreamPtr& stream) {
  return std::dynamic_pointer_cast<kcpStream>(stream)->session();
}

// A dialled stream (through `via`, when given) and the listener's end of it, once a first byte has
// crossed. Null on a failure.
std::pair<StreamPtr, StreamPtr> link(KcpLoop& t, transportListener& listener,
                                     const std::string& via = {},
                                     const kcpSealerFactory& sealers = kSealers,
                                     const kcpSettings& settings = shortSettings()) {
  auto client = t.dial(via.empty() ? listener.addr() : via, sealers, settings);
  if (!client || !t.write(**client, {1})) return {};
  auto server = t.accept(listener);
  if (!server || t.read(**server, 1).first != Bytes{1}) return {};
  return {*client, *server};
}

TEST(KcpLinks, DatagramsCrossAndALeavingPeerEndsInOrder) {
  expectTwoNodesLinkAndOneLeaves("kcp://", kKcpListen, kcpOptions(), "KCP");
}

// Datagrams sealed under another password never open: the listener makes no session of them, and
// the dial, which waits for the peer's answer, times out.
TEST(KcpLinks, AnotherPasswordOpensNothingAndTheDialTimesOut) {
  KcpLoop t;
  const auto listener = t.listen(kSealers, shortSettings());
  const auto started = std::chrono::steady_clock::now();
  const auto dial = t.dial(listener->addr(), sealersFor("another password, 32 bytes long!"),
                           shortSettings(), 300ms);
  ASSERT_FALSE(dial);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_NE(dial.error().message().find("dial kcp"), std::string::npos) << dial.error().message();
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(listener->close());
  });
  EXPECT_FALSE(t.accept(*listener)) << "a session of the other password";
  closer.join();
}

// A relay drops the same 4 of every group's 12 datagrams each way (read in the clear: the framing
// without a cipher): whatever data shards are among them come back from parity, and both
// directions carry everything.
TEST(KcpSession, LosingAnyFourOfAGroupLosesNoData) {
  const struct {
    const char* name;
    std::set<std::uint64_t> lost;
  } cases[] = {
      {"data", {0, 1, 2, 3}}, {"data and parity", {2, 7, 8, 11}}, {"parity", {8, 9, 10, 11}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KcpLoop t;
    // A slow machine may stall the relay for longer than the short keep-alive time-out.
    kcpSettings settings = shortSettings();
    settings.keepAliveTimeout = 5s;
    const auto listener = t.listen(plainSealers(), settings);
    std::atomic<bool> lossy{false};  // once the link is up
    UdpRelay relay(endpointOf(listener->addr()), [&](bool, std::span<const std::uint8_t> d) {
      const auto seq = plainSealer::sequenceOf(d);
      return lossy && seq && c.lost.contains(*seq % kcp::reedSolomon::kTotal);
    });
    const auto [client, server] = link(t, *listener, relay.address(), plainSealers(), settings);
    ASSERT_TRUE(client && server);
    lossy = true;
    auto up = std::make_shared<Bytes>(1 << 20), down = std::make_shared<Bytes>(1 << 20);
    randombytes_buf(up->data(), up->size());
    randombytes_buf(down->data(), down->size());
    auto sent = t.crossed(client, server, up);
    auto received = t.crossed(server, client, down);
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(received.get());
    if (*c.lost.begin() < kcp::reedSolomon::kData) {
      for (const auto& end : {client, server}) EXPECT_GT(sessionOf(end)->recovered(), 0u);
    }
  }
}

// A listener on every address of a host with several answers from the one a dialler chose, whose
// socket takes nothing from any other.
TEST(KcpListener, OnEveryAddressAnswersFromTheAddressDialled) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows, replies leave from the address the system's routing picks";
#endif
  KcpLoop t;
  for (const std::string& host : kEveryAddress) {
    SCOPED_TRACE(host);
    const auto listener = t.listen(kSealers, shortSettings(), host + ":0");
    const std::string port = portOf(listener->addr());
    const auto [client, server] = link(t, *listener, "127.0.0.2:" + port);
    ASSERT_TRUE(client && server);
    expectAnsweredFromTheAddressDialled(t, *server, *client, port);
  }
}

// A second conversation from the same address replaces the first when it starts at sequence
// number 0: the first session's stream fails, the new one is accepted, and the old conversation's
// later segments change nothing.
TEST(KcpListener, ReplacesASessionWhenItsAddressStartsOver) {
  KcpLoop t;
  const auto listener = t.listen(kSealers, shortSettings());
  auto strand = asio::make_strand(t.io());
  auto socket = quicSocket::bind(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(socket);
  // Both conversations share the socket; datagrams go to the newest.
  auto current = std::make_shared<std::shared_ptr<kcpSession>>();
  const auto openOn = [&](std::uint32_t conv) {
    return asio::post(strand, asio::use_future([&, conv] {
                        *current = kcpSession::make(*socket, endpointOf(listener->addr()), {}, conv,
                                                    kSealers, shortSettings(), {}, false)
                                       .value();
                        auto stream = (*current)->openStream();
                        (*current)->service();
                        return StreamPtr(stream);
                      }))
        .get();
  };
  asio::post(strand, [&] {
    (*socket)->start({[current](std::span<const std::uint8_t> datagram, const udp::endpoint&,
                                const quicSocket::address&) { (*current)->datagram(datagram); },
                      [current] { (*current)->service(); }});
  });

  const auto first = openOn(1);
  ASSERT_TRUE(t.write(*first, {1}));
  const auto firstAccepted = t.accept(*listener);
  ASSERT_TRUE(firstAccepted);
  const auto second = openOn(2);
  ASSERT_TRUE(t.write(*second, {2}));
  const auto secondAccepted = t.accept(*listener);
  ASSERT_TRUE(secondAccepted);
  EXPECT_EQ(t.read(**secondAccepted, 1).first, Bytes{2});
  const auto [got, ended] = t.read(**firstAccepted, 2);
  EXPECT_EQ(got, Bytes{1});
  EXPECT_TRUE(ended);
  ASSERT_TRUE(t.write(*first, {3}));  // the old conversation, sequence number 1 on
  ASSERT_TRUE(t.write(**secondAccepted, {4}));
  EXPECT_EQ(t.read(*second, 1).first, Bytes{4});
  // The socket's handlers hold the session, which holds the socket: closing it lets both go.
  asio::post(strand, asio::use_future([&] {
               (*current)->close();
               (*socket)->close();
             }))
      .get();
  asio::post(strand, asio::use_future([] {})).get();
}

// A peer made of the bare layers: each `send` is one flush of its KCP engine, sealed into one
// datagram, whatever multiplexer frames it carries.
class RawPeer {
 public:
  explicit RawPeer(std::uint32_t conv)
      : sealer_(kSealers().value()),
        engine_(conv, {}, sealer_->headroom() + kcp::kFecDataHeader, sealer_->tailroom(),
                [this](std::span<std::uint8_t> datagram, std::size_t length) {
                  const auto packet =
                      datagram.subspan(sealer_->headroom(), kcp::kFecDataHeader + length);
                  encoder_.encode(packet, kcp::fecClock::now());
                  datagram =
                      datagram.first(sealer_->headroom() + packet.size() + sealer_->tailroom());
                  sealer_->seal(datagram);
                  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to_);
                }) {}

  void send(const udp::endpoint& to, const Bytes& frames) {
    to_ = to;
    engine_.send(frames);
    engine_.flush(0);
  }

 private:
  static inline const kcp::reedSolomon code_;
  asio::io_context io_;
  udp::socket socket_{io_, udp::endpoint(udp::v4(), 0)};
  udp::endpoint to_;
  std::unique_ptr<kcp::datagramSealer> sealer_;
  kcp::fecEncoder encoder_{code_};
  kcp::engine engine_;
};

const Bytes kNoOp = {2, 3, 0, 0, 0, 0, 0, 0};

// A frame the multiplexer does not know (version 1) ends the session it came in: the stream the
// peer opened before fails with the connection aborted.
TEST(KcpListener, AFrameOfAnotherVersionEndsItsSession) {
  KcpLoop t;
  const auto listener = t.listen(kSealers, shortSettings());
  RawPeer peer(7);
  peer.send(endpointOf(listener->addr()), {2, 0, 0, 0, 1, 0, 0, 0});  // open stream 1
  const auto stream = t.accept(*listener);
  ASSERT_TRUE(stream);
  peer.send(endpointOf(listener->addr()), {1, 3, 0, 0, 0, 0, 0, 0});
  const auto [got, ended] = t.read(**stream, 1);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->is(boost::system::error_code(boost::asio::error::connection_aborted)))
      << ended->message();
}

// Garbage, and sessions from many addresses that never open a stream: garbage opens nothing; the
// sessions fill the listener's bound of waiting ones and no more, so a new dial gets in only once
// theirs were closed at the end of the stream wait; a link made before goes on throughout.
TEST(KcpListener, ClosesSessionsWithoutAStreamAndBoundsTheWaitingOnes) {
  KcpLoop t;
  // A wait long enough that a loaded machine does not end it before the bound is tried.
  kcpSettings settings = shortSettings();
  settings.streamWait = 1s;
  const auto listener = t.listen(kSealers, settings);
  const auto target = endpointOf(listener->addr());
  const auto [client, server] = link(t, *listener);
  ASSERT_TRUE(client && server);

  asio::io_context io;
  std::vector<udp::socket> peers;
  for (const std::size_t size : {0, 1, 27, 28, 40, 1350, 1500}) {
    Bytes garbage(size, 0x5a);
    peers.emplace_back(io, udp::endpoint(udp::v4(), 0)).send_to(asio::buffer(garbage), target);
  }
  // Sessions that carry only a no-op frame.
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (std::uint32_t conv = 1; conv <= settings.pendingPerListener; ++conv) {
    silent.push_back(std::make_unique<RawPeer>(conv));
    silent.back()->send(target, kNoOp);
  }
  const auto flooded = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(t.dial(listener->addr(), kSealers, shortSettings(), 150ms)) << "past the bound";
  ASSERT_TRUE(t.write(*server, {2}));
  EXPECT_EQ(t.read(*client, 1).first, Bytes{2});

  std::this_thread::sleep_until(flooded + settings.streamWait);
  // Its first datagrams may still meet the bound; the dial sends them again.
  const auto late = t.dial(listener->addr(), kSealers, shortSettings());
  EXPECT_TRUE(late) << late.error().message();
  ASSERT_TRUE(t.write(*client, {3}));
  EXPECT_EQ(t.read(*server, 1).first, Bytes{3});
}

// Either end's close reaches the other as the end of the stream, after everything written before
// it.
TEST(KcpStream, CloseSendsEverythingThenTheEndOfTheStream) {
  KcpLoop t;
  const auto listener = t.listen(kSealers, shortSettings());
  for (const bool dialerCloses : {true, false}) {
    SCOPED_TRACE(dialerCloses ? "dialler closes" : "listener closes");
    const auto [client, server] = link(t, *listener);
    ASSERT_TRUE(client && server);
    auto& closer = dialerCloses ? *client : *server;
    auto& reader = dialerCloses ? *server : *client;
    Bytes data(3 << 20);
    randombytes_buf(data.data(), data.size());
    // Written while read: the peer's window opens only as the reader reads.
    std::thread writer([&] {
      EXPECT_TRUE(t.write(closer, data));
      closer.close();
    });
    const auto [got, ended] = t.read(reader, data.size() + 1);
    writer.join();
    EXPECT_TRUE(got == data) << got.size() << " bytes";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(corbel::actor::is_orderly_end(*ended)) << ended->message();
    reader.close();
  }
}

// A link that carries nothing stays up on keep-alives well past the time-out; once no datagram
// passes at all, both ends drop it after the time-out.
TEST(KcpStream, KeepAliveHoldsASilentLinkAndItsTimeOutDropsADeadOne) {
  KcpLoop t;
  const auto listener = t.listen(kSealers, shortSettings());
  UdpRelay relay(endpointOf(listener->addr()), [](bool, auto) { return false; });
  const auto [client, server] = link(t, *listener, relay.address());
  ASSERT_TRUE(client && server);

  std::this_thread::sleep_for(1s);  // two and a half time-outs, nothing written
  ASSERT_TRUE(t.write(*client, {2}));
  EXPECT_EQ(t.read(*server, 1).first, Bytes{2});

  relay.silent = true;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& end : {client, server}) {
    const auto [got, ended] = t.read(*end, 1);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(corbel::actor::is_orderly_end(*ended)) << ended->message();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LE(took, 5s);  // generous: a loaded machine stretches the timers
}

// A closed listener's pending accept fails, which ends the link manager's accept loop; a link it
// accepted before goes on.
TEST(KcpListener, CloseEndsAcceptAndSparesAcceptedLinks) {
  KcpLoop t;
  const auto listener = t.listen(kSealers, shortSettings());
  const auto [client, server] = link(t, *listener);
  ASSERT_TRUE(client && server);

  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(listener->close());
  });
  EXPECT_FALSE(t.accept(*listener));
  closer.join();
  ASSERT_TRUE(t.write(*server, {2}));
  EXPECT_EQ(t.read(*client, 1).first, Bytes{2});
}

}  // namespace
}  // namespace ostrelld::core
