// Datagram throughput through the routing layer between in-process nodes over in-memory links,
// the cost of one forwarding hop, and heap allocations per datagram in steady state.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench/alloc_counter.hpp"
#include "tools/mesh/mesh.hpp"

namespace {

namespace network = corbel::network;
using namespace std::chrono_literals;

// A line of nodes, converged, with every path from the first node known.
class line_fixture {
 public:
  explicit line_fixture(std::size_t nodes) : mesh_(nodes, {2, 1.0, 7, {}}) {
    for (std::size_t i = 0; i + 1 < nodes; ++i) mesh_.link(i, i + 1);
    if (!mesh_.wait_for_agreement(30s)) std::abort();
    mesh_.start_readers([this](std::size_t, const corbel::types::PublicKey&,
                               std::span<const std::uint8_t>) { ++received_; });
    // Discover the path to the last node.
    const std::vector<std::uint8_t> probe(16);
    for (int i = 0; i < 100 && received_.load() == 0; ++i) {
      (void)mesh_.node(0).WriteTo(probe, mesh_.key(nodes - 1));
      std::this_thread::sleep_for(50ms);
    }
    if (received_.load() == 0) std::abort();
  }

  // Sends `count` datagrams of `payload` from the first node to the last, keeping at most
  // `window` in flight so that no queue overflows; returns when all have arrived.
  void send(std::span<const std::uint8_t> payload, std::size_t count, std::size_t window) {
    const std::uint64_t target = received_.load() + count;
    std::uint64_t sent = received_.load();
    const auto& dest = mesh_.key(mesh_.size() - 1);
    while (sent < target) {
      if (sent - received_.load() >= window) {
        std::this_thread::yield();
        continue;
      }
      (void)mesh_.node(0).WriteTo(payload, dest);
      ++sent;
    }
    while (received_.load() < target) std::this_thread::yield();
  }

 private:
  ostrelld::mesh::mesh mesh_;
  std::atomic<std::uint64_t> received_{0};
};

line_fixture& line(std::size_t nodes) {
  static std::map<std::size_t, std::unique_ptr<line_fixture>> lines;
  auto& slot = lines[nodes];
  if (!slot) slot = std::make_unique<line_fixture>(nodes);
  return *slot;
}

// About 512 KiB in flight, well inside every queue's limit of 1 MiB, and at most 1024 datagrams,
// well inside the 4096 idle traffic records that the nodes of one process share.
std::size_t window_for(std::size_t size) {
  return std::clamp<std::size_t>((512 << 10) / size, 2, 1024);
}

void run_line(benchmark::State& state, std::size_t nodes) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fixture = line(nodes);
  const std::size_t batch = 256;
  const std::vector<std::uint8_t> payload(size, 0xab);
  // The warm-up fills the pools.
  ostrelld::bench::run_batches(
      state, [&] { fixture.send(payload, batch, window_for(size)); }, batch, "allocs/datagram");
  const auto datagrams = static_cast<double>(state.iterations() * batch);
  state.SetBytesProcessed(static_cast<std::int64_t>(datagrams * static_cast<double>(size)));
  state.counters["Gbit/s"] = benchmark::Counter(datagrams * static_cast<double>(size) * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

void BM_TwoNodes(benchmark::State& state) {
  run_line(state, 2);
}
void BM_FiveNodeLine(benchmark::State& state) {
  run_line(state, 5);
}

// What a converged line allocates per second with no traffic at all: its maintenance (tree fixes,
// announcements, bloom filters, their timers).
void BM_IdleFiveNodeLine(benchmark::State& state) {
  line(5);
  ostrelld::bench::run_batches(
      state, [] { std::this_thread::sleep_for(1s); }, 1, "allocs/s");
}

BENCHMARK(BM_TwoNodes)
    ->Arg(64)
    ->Arg(1280)
    ->Arg(65536)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FiveNodeLine)->Arg(64)->Arg(1280)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleFiveNodeLine)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
