// Two node cores in one process linked over TCP, TLS or WebSocket loopback: encrypted datagram
// throughput through the whole stack (sessions, routing, link, socket), allocations per datagram,
// and how many link handshakes one listener completes per second. KCP links also run through a UDP
// relay that loses a seeded share of the datagrams.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/alloc_counter.hpp"
#include "cmd/ostrelld/identity.hpp"
#include "cmd/ostrelld/keygen.hpp"
#include "corbel/actor/loop.hpp"
#include "corbel/actor/pipe.hpp"
#include "corbel/network/pool.hpp"
#include "src/core/core.hpp"
#include "src/core/handshake.hpp"
#include "src/core/link_tcp.hpp"
#include "src/core/link_tls.hpp"
#include "tests/core/udp_relay.hpp"

namespace {

namespace core = ostrelld::core;
namespace network = corbel::network;
using namespace std::chrono_literals;

constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";

struct identity {
  identity() {
    key = *ostrelld::program::GeneratePrivateKey();
    tls = ostrelld::program::GenerateSelfSignedCertificate(key).value();
  }
  core::Certificate certificate() const {
    return {tls.certificate_der, "ed25519", tls.private_key};
  }
  corbel::types::PrivateKey key{};
  ostrelld::program::TlsIdentity tls;
};

// The benchmarks' logs go nowhere, at the level a node runs with.
corbel::types::Logger& quietLog() {
  static corbel::types::Logger log(std::fopen("/dev/null", "w"));
  static const bool enabled = [] {
    log.enable(corbel::types::LogLevel::error);
    log.enable(corbel::types::LogLevel::warn);
    log.enable(corbel::types::LogLevel::info);
    return true;
  }();
  (void)enabled;
  return log;
}

std::unique_ptr<core::Core> newCore(const identity& id, std::vector<std::string> listeners,
                                    std::vector<std::string> peers, unsigned threads) {
  core::coreOptions options;
  options.threads = threads;
  auto made = core::Core::New(id.certificate(), quietLog(), kPassword, listeners, peers, options);
  if (!made) std::abort();
  return std::move(made).value();
}

enum class linkKind { tcp, tls, ws, quic, kcp, memory };

std::string scheme(linkKind kind) {
  switch (kind) {
    case linkKind::tls:
      return "tls://";
    case linkKind::ws:
      return "ws://";
    case linkKind::quic:
      return "quic://";
    case linkKind::kcp:
      return "kcp://";
    default:
      return "tcp://";
  }
}

// A UDP path between two nodes that loses `percent` % of the datagrams each way, drawn from a
// fixed seed.
std::unique_ptr<core::testing::UdpRelay> lossyPath(const std::string& server, int percent) {
  const auto split = *core::SplitHostPort(server);
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address(split.host),
                                          static_cast<std::uint16_t>(std::stoi(split.port)));
  return std::make_unique<core::testing::UdpRelay>(
      to, [random = std::mt19937(1), lose = std::bernoulli_distribution(percent / 100.0)](
              bool, std::span<const std::uint8_t>) mutable { return lose(random); });
}

// B dials A over TCP, TLS or WebSocket (over a lossy UDP relay for KCP when `lossPercent` is not
// negative), or the two are joined by an in-memory pipe handed straight to their routing layers
// (no transport, no handshake); datagrams go from B to A, where a thread reads them in batches.
class node_pair {
 public:
  node_pair(unsigned threads, linkKind kind, int lossPercent = -1) {
    if (kind != linkKind::memory) {
      a_ = newCore(a_id_, {scheme(kind) + "127.0.0.1:0"}, {}, threads);
      auto listening = a_->Links().listenAddresses().at(0);
      if (lossPercent >= 0) {
        relay_ = lossyPath(listening, lossPercent);
        listening = relay_->address();
      }
      b_ = newCore(b_id_, {}, {scheme(kind) + listening}, threads);
    } else {
      a_ = newCore(a_id_, {}, {}, threads);
      b_ = newCore(b_id_, {}, {}, threads);
      auto [ea, eb] = corbel::actor::make_pipe(a_->Conn().io());
      links_.emplace_back(
          [this, end = ea] { (void)a_->Conn().HandleConn(b_->PublicKey(), end, 0); });
      links_.emplace_back(
          [this, end = eb] { (void)b_->Conn().HandleConn(a_->PublicKey(), end, 0); });
    }
    reader_ = std::thread([this] { read(*a_, received_); });
    // B reads too: a node takes in its session answers only while something reads from it.
    drain_ = std::thread([this] { read(*b_, drained_); });
    // Opens the session both ways, as the first datagrams of a flow would, until probes cross
    // both ways several rounds in a row. Handshakes that cross within one second can leave the
    // two sides on different keys until an init of a later second (an init no newer than the last
    // accepted one is ignored); datagrams sent meanwhile are dropped by the session layer, which
    // the benchmark would otherwise wait for for ever.
    const std::vector<std::uint8_t> probe(16);
    int settled = 0;
    for (int i = 0; i < 400 && settled < 3; ++i) {
      const auto atA = received_.load(), atB = drained_.load();
      (void)b_->WriteTo(probe, a_->PublicKey());
      (void)a_->WriteTo(probe, b_->PublicKey());
      std::this_thread::sleep_for(50ms);
      settled = received_.load() > atA && drained_.load() > atB ? settled + 1 : 0;
    }
    if (settled < 3) std::abort();
    lostBefore_ = lost();  // counted from here on
  }
  ~node_pair() {
    (void)b_->Close();
    (void)a_->Close();
    reader_.join();
    drain_.join();
    for (auto& link : links_) link.join();
  }

  // As the routing benchmark does: at most `window` in flight, refilled by half when full.
  void send(std::size_t size, std::size_t count, std::size_t window) {
    const std::uint64_t target = received_.load() + lost() + count;
    std::uint64_t sent = received_.load() + lost();
    while (sent < target) {
      const std::uint64_t in_flight = sent - received_.load() - lost();
      if (in_flight >= window) {
        wait_for(sent - window / 2);
        continue;
      }
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>({kBatch, window - in_flight, target - sent}));
      batch_.resize(n);
      for (auto& d : batch_) {
        d.payload = network::allocPacket(size);
        std::fill(d.payload.data(), d.payload.data() + size, 0xab);
        d.peer = a_->PublicKey();
      }
      (void)b_->WriteBatch(batch_);
      sent += n;
    }
    wait_for(target);
  }

  static constexpr std::size_t kBatch = 128;

  // Datagrams dropped on the way since the pair was set up.
  std::uint64_t lost() {
    std::uint64_t n = 0;
    for (auto* node : {a_.get(), b_.get()}) {
      const auto& d = node->Conn().routing().Drops();
      n += d.linkQueueFull + d.noRoute + d.closedLink + d.oversize + d.receiveQueueFull;
    }
    return n - lostBefore_;
  }

 private:
  void read(core::Core& node, std::atomic<std::uint64_t>& count) {
    std::vector<core::Core::datagram> into(kBatch);
    for (;;) {
      auto got = node.ReadBatch(into);
      if (!got) return;
      count.fetch_add(*got);
    }
  }
  // Until `n` datagrams have arrived or been dropped on the way (a link's queue holds at most one
  // message of the node's largest size, as a router's would). Polls: the last ones may be lost.
  void wait_for(std::uint64_t n) {
    while (received_.load() + lost() < n) std::this_thread::sleep_for(50us);
  }

  identity a_id_, b_id_;
  std::unique_ptr<core::testing::UdpRelay> relay_;  // outlives the nodes
  std::unique_ptr<core::Core> a_, b_;
  std::thread reader_, drain_;
  std::vector<std::thread> links_;
  std::vector<core::Core::datagram> batch_;
  std::atomic<std::uint64_t> received_{0}, drained_{0};
  std::uint64_t lostBefore_ = 0;
};

node_pair& pair(unsigned threads, linkKind kind, int lossPercent = -1) {
  static std::map<std::tuple<unsigned, linkKind, int>, std::unique_ptr<node_pair>> pairs;
  auto& slot = pairs[{threads, kind, lossPercent}];
  if (!slot) slot = std::make_unique<node_pair>(threads, kind, lossPercent);
  return *slot;
}

// Each node runs its own loop with `threads` threads. The window stays within what one link queue
// holds (128 KiB with the node's message size), so nothing is dropped on the way.
void run_pair(benchmark::State& state, linkKind kind, int lossPercent = -1) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& p = pair(static_cast<unsigned>(state.range(1)), kind, lossPercent);
  const std::size_t batch = 256;
  // About 96 KiB in flight: a link queue holds 128 KiB.
  const std::size_t window = std::clamp<std::size_t>((96 << 10) / size, 2, 1024);
  const auto lostBefore = p.lost();
  ostrelld::bench::run_batches(
      state, [&] { p.send(size, batch, window); }, batch, "allocs/datagram");
  state.counters["lost/datagram"] = static_cast<double>(p.lost() - lostBefore) /
                                    static_cast<double>((state.iterations() + 1) * batch);
  const auto datagrams = static_cast<double>(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(datagrams * static_cast<double>(size)));
  state.counters["Gbit/s"] = benchmark::Counter(datagrams * static_cast<double>(size) * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

// Handshakes a listener completes: each connection runs the exchange from a client key (inside
// TLS, whose handshake comes first, on a TLS listener), then closes (the node hands every good link
// to its routing layer first).
void BM_ListenerHandshakes(benchmark::State& state, linkKind kind) {
  identity server_id, client_id;
  auto server = newCore(server_id, {scheme(kind) + "127.0.0.1:0"}, {}, 2);
  const auto listen = server->Links().listenAddresses().at(0);
  const auto split = *core::SplitHostPort(listen);
  const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address(split.host),
                                              static_cast<std::uint16_t>(std::stoi(split.port)));
  corbel::actor::Loop client(1);
  std::int64_t done = 0;
  for (auto _ : state) {
    std::promise<bool> ok;
    boost::asio::co_spawn(
        client.io(),
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::ip::tcp::socket socket(client.io());
          boost::system::error_code ec;
          socket.connect(target, ec);
          if (ec) {
            ok.set_value(false);
            co_return;
          }
          auto conn = kind == linkKind::tls ? core::linkTLS::wrapClient(std::move(socket), "", true)
                                            : core::linkTCP::wrap(std::move(socket));
          const auto password = std::span(reinterpret_cast<const std::uint8_t*>(kPassword), 32);
          auto exchanging = core::exchangeHandshake(*conn, client_id.key, password);
          auto peer = co_await std::move(exchanging);
          conn->close();
          ok.set_value(peer.ok());
        },
        boost::asio::detached);
    if (!ok.get_future().get()) state.SkipWithError("handshake failed");
    ++done;
  }
  state.SetItemsProcessed(done);
}

void BM_TcpNodesEncrypted(benchmark::State& state) {
  run_pair(state, linkKind::tcp);
}
// TLS adds its own AES-GCM per byte on top of the sessions' encryption.
void BM_TlsNodesEncrypted(benchmark::State& state) {
  run_pair(state, linkKind::tls);
}
// Every link write is one binary WebSocket message, masked by the dialling side (B, the sender).
void BM_WsNodesEncrypted(benchmark::State& state) {
  run_pair(state, linkKind::ws);
}
// One stream of one QUIC connection over loopback UDP.
void BM_QuicNodesEncrypted(benchmark::State& state) {
  run_pair(state, linkKind::quic);
}
// One stream of a KCP session (AES-GCM datagrams, FEC parity, KCP, the multiplexer) over loopback
// UDP.
void BM_KcpNodesEncrypted(benchmark::State& state) {
  run_pair(state, linkKind::kcp);
}
// The same through a UDP relay that loses a share of the datagrams both ways (0 shows what the
// relay itself costs); KCP resends, and FEC rebuilds what it can.
void BM_KcpNodesLossy(benchmark::State& state) {
  run_pair(state, linkKind::kcp, static_cast<int>(state.range(2)));
}
// The same two nodes over an in-memory link: what the TCP link costs is the difference.
void BM_MemoryNodesEncrypted(benchmark::State& state) {
  run_pair(state, linkKind::memory);
}

BENCHMARK(BM_TcpNodesEncrypted)
    ->ArgsProduct({{1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TlsNodesEncrypted)
    ->ArgsProduct({{1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WsNodesEncrypted)
    ->ArgsProduct({{1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuicNodesEncrypted)
    ->ArgsProduct({{1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KcpNodesEncrypted)
    ->ArgsProduct({{1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KcpNodesLossy)
    ->ArgsProduct({{1280, 65536}, {2}, {0, 1, 5}})
    ->ArgNames({"size", "threads", "loss%"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryNodesEncrypted)
    ->ArgsProduct({{1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ListenerHandshakes, tcp, linkKind::tcp)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ListenerHandshakes, tls, linkKind::tls)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
