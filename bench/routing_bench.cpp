// Datagram throughput through the routing layer between in-process nodes over in-memory links, with
// and without the end-to-end sessions on top, the cost of one forwarding hop, and heap allocations
// per datagram in steady state.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/alloc_counter.hpp"
#include "corbel/network/pool.hpp"
#include "tools/mesh/mesh.hpp"

namespace {

namespace network = corbel::network;
using namespace std::chrono_literals;

// A line of nodes, converged, with every path from the first node known (and with `encrypted`, a
// session from the first node to the last).
class line_fixture {
 public:
  line_fixture(std::size_t nodes, unsigned threads, bool encrypted)
      : mesh_(nodes, {threads, 1.0, 7, {}, false, passwords(encrypted)}) {
    for (std::size_t i = 0; i + 1 < nodes; ++i) mesh_.link(i, i + 1);
    if (!mesh_.wait_for_agreement(30s)) std::abort();
    mesh_.start_readers(
        [this](std::size_t, const corbel::types::PublicKey&, std::span<const std::uint8_t>) {
          if (received_.fetch_add(1) + 1 >= wanted_.load()) received_.notify_one();
        });
    // Discover the path to the last node.
    const std::vector<std::uint8_t> probe(16);
    for (int i = 0; i < 100 && received_.load() == 0; ++i) {
      (void)mesh_.write(0, mesh_.key(nodes - 1), probe);
      std::this_thread::sleep_for(50ms);
    }
    if (received_.load() == 0) std::abort();
  }

  // Sends `count` datagrams of `payload` from the first node to the last, `per_call` at a time
  // (WriteTo for one, else WriteBatch with each payload read into a pooled buffer, as a device
  // would), keeping at most `window` in flight so that no queue overflows; returns when all have
  // arrived. The sender sleeps while the window is full and then refills half of it at once: a
  // sender that spins takes a core from the loop's threads, and how much it takes varies from run
  // to run.
  void send(std::span<const std::uint8_t> payload, std::size_t count, std::size_t window,
            std::size_t per_call) {
    const std::uint64_t target = received_.load() + count;
    std::uint64_t sent = received_.load();
    const auto& dest = mesh_.key(mesh_.size() - 1);
    while (sent < target) {
      const std::uint64_t in_flight = sent - received_.load();
      if (in_flight >= window) {
        wait_for(sent - window / 2);
        continue;
      }
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>({per_call, window - in_flight, target - sent}));
      if (per_call == 1) {
        (void)mesh_.write(0, dest, payload);
      } else {
        batch_.resize(n);
        for (auto& d : batch_) {
          // Filled as a device read fills it, and not counted as a copy of the payload.
          d.payload = network::allocPacket(payload.size());
          std::fill(d.payload.data(), d.payload.data() + payload.size(), payload.front());
          d.peer = dest;
        }
        if (mesh_.encrypted()) {
          (void)mesh_.sealed(0).WriteBatch(batch_);
        } else {
          (void)mesh_.node(0).WriteBatch(batch_);
        }
      }
      sent += n;
    }
    wait_for(target);
  }

 private:
  static std::function<std::string(std::size_t)> passwords(bool encrypted) {
    if (!encrypted) return {};
    return [](std::size_t) { return std::string("bench"); };
  }

  // Sleeps until `n` datagrams have arrived. The reader wakes it only once `wanted_` is reached,
  // so that most datagrams cost the reader no wake-up call.
  void wait_for(std::uint64_t n) {
    wanted_.store(n);
    for (auto got = received_.load(); got < n; got = received_.load()) received_.wait(got);
  }

  ostrelld::mesh::mesh mesh_;
  std::vector<network::PacketConn::datagram> batch_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> wanted_{0};
};

// One loop thread shows what the layer costs; two add the wake-ups of hand-overs between the
// threads, which depend on where the nodes' actors happen to run.
line_fixture& line(std::size_t nodes, unsigned threads, bool encrypted = false) {
  static std::map<std::tuple<std::size_t, unsigned, bool>, std::unique_ptr<line_fixture>> lines;
  auto& slot = lines[{nodes, threads, encrypted}];
  if (!slot) slot = std::make_unique<line_fixture>(nodes, threads, encrypted);
  return *slot;
}

// About 512 KiB in flight, well inside every queue's limit of 1 MiB, and at most 1024 datagrams,
// well inside the 4096 idle traffic records that the nodes of one process share.
std::size_t window_for(std::size_t size) {
  return std::clamp<std::size_t>((512 << 10) / size, 2, 1024);
}

void run_line(benchmark::State& state, std::size_t nodes, std::size_t per_call,
              bool encrypted = false) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fixture = line(nodes, static_cast<unsigned>(state.range(1)), encrypted);
  const std::size_t batch = 256;
  const std::vector<std::uint8_t> payload(size, 0xab);
  // The warm-up fills the pools.
  ostrelld::bench::run_batches(
      state, [&] { fixture.send(payload, batch, window_for(size), per_call); }, batch,
      "allocs/datagram");
  // How many times each payload byte was copied on its way (the in-memory link copies twice:
  // into the pipe and out of it).
  state.counters["copies/datagram"] =
      state.counters["copiedB/item"] / static_cast<double>(std::max<std::size_t>(size, 1));
  const auto datagrams = static_cast<double>(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(datagrams * static_cast<double>(size)));
  state.counters["Gbit/s"] = benchmark::Counter(datagrams * static_cast<double>(size) * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

// The TUN adapter moves up to 128 packets per call.
constexpr std::size_t kBatch = 128;

void BM_TwoNodes(benchmark::State& state) {
  run_line(state, 2, 1);
}
void BM_TwoNodesBatch(benchmark::State& state) {
  run_line(state, 2, kBatch);
}
// Through the sessions: sealed on the first node, opened on the last.
void BM_TwoNodesEncrypted(benchmark::State& state) {
  run_line(state, 2, 1, true);
}
void BM_TwoNodesEncryptedBatch(benchmark::State& state) {
  run_line(state, 2, kBatch, true);
}
void BM_FiveNodeLine(benchmark::State& state) {
  run_line(state, 5, 1);
}
void BM_FiveNodeLineBatch(benchmark::State& state) {
  run_line(state, 5, kBatch);
}

// What a converged line allocates per second with no traffic at all: its maintenance (tree fixes,
// announcements, bloom filters, their timers).
void BM_IdleFiveNodeLine(benchmark::State& state) {
  line(5, 2);
  ostrelld::bench::run_batches(
      state, [] { std::this_thread::sleep_for(1s); }, 1, "allocs/s");
}

BENCHMARK(BM_TwoNodes)
    ->ArgsProduct({{64, 1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoNodesBatch)
    ->ArgsProduct({{64, 1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoNodesEncrypted)
    ->ArgsProduct({{64, 1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoNodesEncryptedBatch)
    ->ArgsProduct({{64, 1280, 65536}, {1, 2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FiveNodeLine)
    ->ArgsProduct({{64, 1280}, {2}})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FiveNodeLineBatch)
    ->Args({1280, 2})
    ->ArgNames({"size", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleFiveNodeLine)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
