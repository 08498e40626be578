// Node cores linked over quic://, and the QUIC transport on its own (a node's dial and listen with
// no link manager on them): the stream wait, the keep-alive and idle time-out through a relay that
// can go silent, the end of a stream, the listener's close, and what hostile datagrams cost.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/address/address.hpp"
#include "src/core/quic_connection.hpp"
#include "src/core/quic_identity.hpp"
#include "src/core/quic_tokens.hpp"
#include "tests/core/node_fixture.hpp"
#include "tests/core/udp_relay.hpp"

namespace ostrelld::core {
namespace {

using namespace testing;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kQuicListen = "quic://127.0.0.1:0";

// Short QUIC timers; the dial gets longer than the fixture's half second, as a flooded listener
// answers late.
coreOptions quicOptions() {
  coreOptions options = fastOptions();
  options.links.handshakeTimeout = 3s;
  options.links.quic.idleTimeout = 600ms;
  options.links.quic.keepAlive = 150ms;
  options.links.quic.streamWait = 300ms;
  options.links.quic.closeLinger = 300ms;
  options.links.quic.pendingPerListener = 8;
  return options;
}

udp::endpoint endpointOf(const std::string& address) {
  const auto split = *SplitHostPort(address);
  return {asio::ip::make_address(split.host), static_cast<std::uint16_t>(std::stoi(split.port))};
}

// A node's QUIC transport driven directly on a loop of the test's own: no link handshake and no
// routing run on these streams.
class Transport {
 public:
  explicit Transport(coreOptions options = quicOptions())
      : node_({}, std::move(options), kPassword, {}), strand_(asio::make_strand(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  // What is still open (a lingering connection, a listener's socket) goes with the loop.
  ~Transport() {
    io_.stop();
    thread_.join();
  }

  linkProtocol& quic() { return **node_.core->Links().dialerFor(URI::Parse(kQuicListen).value()); }

  std::shared_ptr<transportListener> listen(const std::string& uri = kQuicListen) {
    return run(quic().listen(ctx_, URI::Parse(uri).value(), "")).value();
  }
  corbel::types::Result<StreamPtr> dial(const std::string& address) {
    return run(quic().dial(ctx_, URI::Parse("quic://" + address).value(), {}, {}));
  }
  corbel::types::Result<StreamPtr> accept(transportListener& listener) {
    return run(listener.accept());
  }

  // A dialled stream (through `via`, when given) and the listener's end of it, once a first byte
  // has crossed: the listener sees a stream only once it carries something. Null on a failure.
  std::pair<StreamPtr, StreamPtr> link(transportListener& listener, const std::string& via = {}) {
    auto client = dial(via.empty() ? listener.addr() : via);
    if (!client || !write(**client, {1})) return {};
    auto server = accept(listener);
    if (!server || read(**server, 1).first != Bytes{1}) return {};
    return {*client, *server};
  }

  // Reads until `size` bytes came or the stream fails; what came, and how it ended if it did.
  std::pair<Bytes, std::optional<corbel::types::Failure>> read(corbel::actor::Stream& stream,
                                                               std::size_t size) {
    Bytes out(size);
    std::size_t got = 0;
    while (got < size) {
      auto n = run(stream.read_some({out.data() + got, size - got}));
      if (!n) {
        out.resize(got);
        return {out, n.error()};
      }
      got += *n;
    }
    return {out, std::nullopt};
  }
  corbel::types::Status write(corbel::actor::Stream& stream, const Bytes& bytes) {
    return run(stream.write_all(bytes));
  }

  // Runs `task` on the strand every listener was made on (where `accept` must run).
  template <typename T>
  T run(asio::awaitable<T> task) {
    return *start(strand_, std::move(task)).get();
  }
  // Dials on a strand of its own, beside whatever else runs.
  std::future<std::optional<corbel::types::Result<StreamPtr>>> dialAside(
      const std::string& address) {
    return start(asio::make_strand(io_),
                 quic().dial(ctx_, URI::Parse("quic://" + address).value(), {}, {}));
  }

 private:
  Node node_;
  std::shared_ptr<corbel::actor::Context> ctx_ = corbel::actor::Context::root();
  asio::io_context io_;
  const asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_;
  std::thread thread_;

  // In an optional: what co_spawn hands back must have a default.
  template <typename T>
  static std::future<std::optional<T>> start(const asio::any_io_executor& executor,
                                             asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return asio::co_spawn(executor, wrapped(std::move(task)), asio::use_future);
  }
};

TEST(QuicLinks, DatagramsCrossAndALeavingPeerEndsInOrder) {
  expectTwoNodesLinkAndOneLeaves("quic://", kQuicListen, quicOptions(), "QUIC");
}

// An incoming connection has the stream wait to open its stream and to be taken by the accept
// loop: one that opens none, and one whose stream nobody takes, are closed with application error
// 1 and the reason that says which. The dialler's stream then fails.
TEST(QuicListener, ClosesConnectionsWhoseStreamDoesNotComeOrIsNotTaken) {
  Transport t;
  const auto listener = t.listen();
  const struct {
    const char* name;
    bool write;
    const char* reason;
  } cases[] = {{"no stream", false, "stream error: "}, {"not taken", true, "stream not created"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream reaches the listener with its first byte: until then the peer knows nothing of it.
    auto conn = t.dial(listener->addr());
    ASSERT_TRUE(conn) << conn.error().message();
    if (c.write) {
      ASSERT_TRUE(t.write(**conn, {1}));
    }
    const auto started = std::chrono::steady_clock::now();
    const auto [bytes, ended] = t.read(**conn, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    ASSERT_TRUE(ended);
    const auto closed = std::dynamic_pointer_cast<linkQUICStream>(*conn)->peerClose();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->application);
    EXPECT_EQ(closed->code, 1u);
    EXPECT_TRUE(closed->reason.starts_with(c.reason)) << closed->reason;
  }
}

// Either end's close reaches the other as the end of the stream, after everything written before
// it; the connection closes after that, with no error at either end.
TEST(QuicStream, CloseSendsEverythingThenTheEndOfTheStream) {
  // Long enough for the rest of the transfer on a slow machine: the linger bounds how long a
  // closed end waits for the peer, and would cut the transfer short.
  coreOptions options = quicOptions();
  options.links.quic.closeLinger = 10s;
  Transport t(std::move(options));
  const auto listener = t.listen();
  for (const bool dialerCloses : {true, false}) {
    SCOPED_TRACE(dialerCloses ? "dialler closes" : "listener closes");
    const auto [client, server] = t.link(*listener);
    ASSERT_TRUE(client && server);
    auto& closer = dialerCloses ? *client : *server;
    auto& reader = dialerCloses ? *server : *client;
    Bytes data(3 << 20);
    randombytes_buf(data.data(), data.size());
    ASSERT_TRUE(t.write(closer, data));
    closer.close();
    const auto [got, ended] = t.read(reader, data.size() + 1);
    EXPECT_TRUE(got == data) << got.size() << " bytes";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(corbel::actor::is_orderly_end(*ended)) << ended->message();
    reader.close();
  }
}

// With one datagram in a hundred lost each way, what one end writes still reaches the other whole
// and in order: the sender keeps every byte until the peer acknowledges it. The loss starts once
// the link is up: a lost handshake datagram waits out a retransmission timer that starts from a
// guessed round trip, which on a loaded machine can outlast the handshake's time limit.
TEST(QuicStream, ATransferSurvivesLoss) {
  Transport t;
  const auto listener = t.listen();
  std::atomic<bool> lossy{false};
  UdpRelay relay(endpointOf(listener->addr()),
                 [&lossy](bool, auto) { return lossy && randombytes_uniform(100) == 0; });
  const auto [client, server] = t.link(*listener, relay.address());
  ASSERT_TRUE(client && server);
  lossy = true;
  Bytes data(3 << 20);
  randombytes_buf(data.data(), data.size());
  ASSERT_TRUE(t.write(*client, data));
  EXPECT_TRUE(t.read(*server, data.size()).first == data);
}

// Datagrams grow to the largest size once the path proves it carries them, and a NAT that gives
// the dialler a new address under a live link loses nothing: the listener sends to where the
// dialler's packets now come from, and the link goes on both ways.
TEST(QuicStream, GrowsItsDatagramsAndFollowsADiallerWhoseAddressChanges) {
  Transport t;
  const auto listener = t.listen();
  std::atomic<std::size_t> largest{0};
  UdpRelay relay(endpointOf(listener->addr()), [&largest](bool, auto datagram) {
    std::size_t seen = largest;
    while (datagram.size() > seen && !largest.compare_exchange_weak(seen, datagram.size())) {
    }
    return false;
  });
  const auto [client, server] = t.link(*listener, relay.address());
  ASSERT_TRUE(client && server);
  Bytes data(3 << 20);
  randombytes_buf(data.data(), data.size());
  ASSERT_TRUE(t.write(*client, data));
  ASSERT_TRUE(t.read(*server, data.size()).first == data);
  EXPECT_GT(largest.load(), 1200u);

  relay.rebind();
  for (auto [from, to] : {std::pair{client.get(), server.get()}, {server.get(), client.get()}}) {
    randombytes_buf(data.data(), data.size());
    ASSERT_TRUE(t.write(*from, data));
    EXPECT_TRUE(t.read(*to, data.size()).first == data);
  }
}

// A listener on every address of a host with several answers from the one a dialler chose, whose
// socket takes nothing from any other.
TEST(QuicListener, OnEveryAddressAnswersFromTheAddressDialled) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows, replies leave from the address the system's routing picks";
#endif
  Transport t;
  for (const std::string& host : kEveryAddress) {
    SCOPED_TRACE(host);
    const auto listener = t.listen("quic://" + host + ":0");
    const std::string port = portOf(listener->addr());
    const auto [client, server] = t.link(*listener, "127.0.0.2:" + port);
    ASSERT_TRUE(client && server);
    expectAnsweredFromTheAddressDialled(t, *server, *client, port);
  }
}

// A connection that carries nothing stays up on keep-alives well past the idle time-out; once no
// packet passes at all, both ends drop it after the idle time-out.
TEST(QuicStream, KeepAliveHoldsASilentLinkAndIdleTimeOutDropsADeadOne) {
  Transport t;
  const auto listener = t.listen();
  UdpRelay relay(endpointOf(listener->addr()));
  const auto [client, server] = t.link(*listener, relay.address());
  ASSERT_TRUE(client && server);

  std::this_thread::sleep_for(1500ms);  // two and a half idle time-outs, nothing written
  ASSERT_TRUE(t.write(*client, {2}));
  EXPECT_EQ(t.read(*server, 1).first, Bytes{2});

  relay.silent = true;
  const auto started = std::chrono::steady_clock::now();
  for (auto* end : {client.get(), server.get()}) {
    const auto [got, ended] = t.read(*end, 1);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(corbel::actor::is_orderly_end(*ended)) << ended->message();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 500ms);
  EXPECT_LE(took, 5s);  // generous: a loaded machine stretches the probe time-outs
}

// A closed listener's pending accept fails, which ends the link manager's accept loop; a link it
// accepted before goes on.
TEST(QuicListener, CloseEndsAcceptAndSparesAcceptedLinks) {
  Transport t;
  const auto listener = t.listen();
  const auto [client, server] = t.link(*listener);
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

// A bare ngtcp2 client on a blocking socket, to see what a listener lets a peer do beyond what our
// own dial ever does.
class RawClient {
 public:
  explicit RawClient(const udp::endpoint& server)
      : socket_(io_), identity_(quicIdentity::make(nullptr).value()) {
    socket_.connect(server);
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t n, const ngtcp2_rand_ctx*) {
      randombytes_buf(dest, n);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t n,
                                  void*) {
      cid->datalen = n;
      randombytes_buf(cid->data, n);
      randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = 1 << 20;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = 16;
    randombytes_buf(dcid.data, 16);
    randombytes_buf(scid.data, 16);
    local_ = socket_.local_endpoint();
    const ngtcp2_path path{
        {local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
        {const_cast<sockaddr*>(server.data()), static_cast<ngtcp2_socklen>(server.size())},
        nullptr};
    remote_ = server;
    ref_ = {
        [](ngtcp2_crypto_conn_ref* ref) { return static_cast<RawClient*>(ref->user_data)->conn_; },
        this};
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, this) == 0) {
      tls_ = identity_->session(false, &ref_).value();
      ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    }
  }
  ~RawClient() {
    ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
  }

  // Trades packets for `within`, or until the handshake is over when `untilHandshake` (false if it
  // is not).
  bool exchange(std::chrono::milliseconds within, bool untilHandshake) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::array<std::uint8_t, 2048> buffer{};
    while (std::chrono::steady_clock::now() < until) {
      if (untilHandshake && ngtcp2_conn_get_handshake_completed(conn_) != 0) return true;
      for (;;) {
        const bool sending = stream_ >= 0 && sent_ < outgoing_.size();
        ngtcp2_vec rest{outgoing_.data() + sent_, outgoing_.size() - sent_};
        ngtcp2_ssize taken = -1;
        const auto n = ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, buffer.data(), 1452,
                                                 &taken, 0, sending ? stream_ : -1,
                                                 sending ? &rest : nullptr, sending ? 1 : 0, now());
        if (taken > 0) sent_ += static_cast<std::size_t>(taken);
        if (n <= 0) break;
        socket_.send(asio::buffer(buffer.data(), static_cast<std::size_t>(n)));
      }
      if (ostrelld::testing::readableWithin(10ms, socket_)) {
        const auto n = socket_.receive(asio::buffer(buffer));
        const ngtcp2_path path{{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                               {remote_.data(), static_cast<ngtcp2_socklen>(remote_.size())},
                               nullptr};
        // Errors show in what the connection allows afterwards.
        ngtcp2_conn_read_pkt(conn_, &path, nullptr, buffer.data(), n, now());
      }
      if (ngtcp2_conn_get_expiry(conn_) <= now()) ngtcp2_conn_handle_expiry(conn_, now());
    }
    return !untilHandshake;
  }

  int openBidi() {
    std::int64_t id = 0;
    return ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  }
  // Opens a stream that carries `bytes` from the next exchange on.
  int openWith(Bytes bytes) {
    outgoing_ = std::move(bytes);
    return ngtcp2_conn_open_bidi_stream(conn_, &stream_, nullptr);
  }
  // Tells the other end to stop sending on that stream.
  int stopReading() { return ngtcp2_conn_shutdown_stream_read(conn_, stream_, 0); }
  int openUni() {
    std::int64_t id = 0;
    return ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  }

 private:
  static ngtcp2_tstamp now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

  asio::io_context io_;
  udp::socket socket_;
  udp::endpoint local_, remote_;
  std::shared_ptr<const quicIdentity> identity_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::int64_t stream_ = -1;
  Bytes outgoing_;  // never moves while ngtcp2 may point into it
  std::size_t sent_ = 0;
};

// A listener lets a peer open one bidirectional stream and no unidirectional one, and raises
// neither limit later: a peer's stack holds back every further stream.
TEST(QuicListener, AllowsOneBidirectionalStreamAndNothingMore) {
  Transport t;
  const auto listener = t.listen();
  RawClient peer(endpointOf(listener->addr()));
  ASSERT_TRUE(peer.exchange(3s, true));
  EXPECT_EQ(peer.openBidi(), 0);
  peer.exchange(200ms, false);
  EXPECT_EQ(peer.openBidi(), NGTCP2_ERR_STREAM_ID_BLOCKED);
  EXPECT_EQ(peer.openUni(), NGTCP2_ERR_STREAM_ID_BLOCKED);
}

// A peer that asks the listener's end to stop sending makes its writes fail, instead of holding
// the writer for good once too much went unacknowledged.
TEST(QuicStream, APeerThatStopsReadingFailsTheWrites) {
  Transport t;
  const auto listener = t.listen();
  RawClient peer(endpointOf(listener->addr()));
  ASSERT_TRUE(peer.exchange(3s, true));
  ASSERT_EQ(peer.openWith({1}), 0);
  // Trades packets until `pending` is ready or a few seconds have passed.
  const auto exchangeUntil = [&peer](auto& pending) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (pending.wait_for(0ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      peer.exchange(20ms, false);
    }
    return pending.wait_for(0ms) == std::future_status::ready;
  };
  auto accepted = std::async(std::launch::async, [&] { return t.accept(*listener); });
  ASSERT_TRUE(exchangeUntil(accepted));
  auto got = accepted.get();
  ASSERT_TRUE(got);
  const StreamPtr server = *got;
  ASSERT_EQ(peer.stopReading(), 0);
  const Bytes data(8 << 20);
  auto written = std::async(std::launch::async, [&] { return t.write(*server, data); });
  const bool ended = exchangeUntil(written);
  if (!ended) server->close();  // lets the held write go, so that the test ends
  ASSERT_TRUE(ended) << "the writer was held";
  EXPECT_FALSE(written.get());
}

// A datagram that looks like a client's first packet: a long-header Initial with fresh connection
// IDs, padded to the minimum size, whose protected payload is noise.
Bytes fakeInitial(std::uint32_t version) {
  Bytes packet(1200);
  randombytes_buf(packet.data(), packet.size());
  std::size_t at = 0;
  packet[at++] = 0xc3;
  for (int shift = 24; shift >= 0; shift -= 8)
    packet[at++] = static_cast<std::uint8_t>(version >> shift);
  packet[at++] = 8;  // DCID, random
  at += 8;
  packet[at++] = 8;  // SCID, random
  at += 8;
  packet[at++] = 0;  // no token
  const std::size_t length = packet.size() - at - 2;
  packet[at++] = static_cast<std::uint8_t>(0x40 | (length >> 8));
  packet[at++] = static_cast<std::uint8_t>(length);
  return packet;
}

// Garbage, a version-negotiation probe, noise in the form of Initial packets, and a flood of real
// clients from many source ports that never open their stream: the probe gets the versions the
// listener speaks; the clients fill the listener's bound of waiting connections and no more, so a
// new dial gets in only once theirs have timed out; a link made before goes on throughout.
TEST(QuicListener, HostileDatagramsCostABoundedAmount) {
  Transport t;
  const auto listener = t.listen();
  const auto target = endpointOf(listener->addr());
  const auto [client, server] = t.link(*listener);
  ASSERT_TRUE(client && server);

  asio::io_context io;
  udp::socket probe(io, udp::endpoint(udp::v4(), 0));
  for (const std::size_t size : {0, 1, 7, 40, 1200, 1500}) {
    Bytes garbage(size, 0x5a);
    probe.send_to(asio::buffer(garbage), target);
  }
  for (int i = 0; i < 40; ++i) probe.send_to(asio::buffer(fakeInitial(1)), target);
  probe.send_to(asio::buffer(fakeInitial(0x1a2a3a4a)), target);
  std::array<std::uint8_t, 2048> answer{};
  probe.non_blocking(true);
  ASSERT_TRUE(eventually(
      [&] {
        boost::system::error_code ec;
        const auto n = probe.receive(asio::buffer(answer), 0, ec);
        return !ec && n >= 5;
      },
      2s));
  EXPECT_EQ(answer[1] | answer[2] | answer[3] | answer[4], 0) << "a version negotiation packet";

  std::vector<std::future<std::optional<corbel::types::Result<StreamPtr>>>> flood;
  for (int i = 0; i < 12; ++i) flood.push_back(t.dialAside(listener->addr()));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(t.write(*server, {2}));
  EXPECT_EQ(t.read(*client, 1).first, Bytes{2});
  const auto started = std::chrono::steady_clock::now();
  auto late = t.dial(listener->addr());
  EXPECT_TRUE(late) << late.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms) << "the flood took no place";
  ASSERT_TRUE(t.write(*client, {3}));
  EXPECT_EQ(t.read(*server, 1).first, Bytes{3});
  for (auto& dial : flood) dial.wait();
}

// A store of two origins with two tokens each: an origin keeps its newest tokens, a pop hands out
// the newest and counts as a use, and a new origin pushes out the least recently used one.
TEST(QuicTokenStore, KeepsTheNewestTokensOfTheRecentlyUsedOrigins) {
  quicTokenStore store(2, 2);
  for (std::uint8_t t : {1, 2, 3}) store.put("a", {t});
  store.put("b", {4});
  EXPECT_EQ(store.pop("a"), Bytes{3});
  store.put("c", {5});
  const struct {
    const char* origin;
    Bytes token;
  } pops[] = {{"b", {}}, {"c", {5}}, {"c", {}}, {"a", {2}}, {"a", {}}};
  for (const auto& p : pops) EXPECT_EQ(store.pop(p.origin), p.token) << p.origin;
}

}  // namespace
}  // namespace ostrelld::core
