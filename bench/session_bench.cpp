// Costs of the session layer's primitives: sealing and opening a packet in place, each beside
// libsodium's plain secretbox of the same size into a separate buffer, and the work of one
// handshake message. After the runs, each in-place form's throughput is printed as a share of the
// plain form's.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/alloc_counter.hpp"
#include "corbel/encrypted/crypto.hpp"
#include "corbel/encrypted/internal/e2c/e2c.hpp"
#include "corbel/encrypted/session_messages.hpp"

namespace corbel::encrypted {
namespace {

constexpr std::uint64_t kCounter = 42;
// Small control traffic, the IPv6 minimum MTU, a common tunnel MTU, a jumbo datagram.
constexpr int kSizes[] = {64, 1280, 1420, 65536};

boxShared someKey() {
  return boxSharedKey(newBoxKeys().pub, newBoxKeys().priv);
}

// Heap allocations per operation, which the packet path must keep at zero.
void reportOps(benchmark::State& state, std::uint64_t allocsBefore) {
  const auto ops = static_cast<double>(state.iterations());
  state.counters["allocs/op"] =
      static_cast<double>(ostrelld::bench::allocations() - allocsBefore) / ops;
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Seal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const boxShared key = someKey();
  std::vector<std::uint8_t> box(kBoxOverhead + size, 0xab);
  const std::uint64_t allocs = ostrelld::bench::allocations();
  for (auto _ : state) {
    boxSealInPlace(box, kCounter, key);
    benchmark::DoNotOptimize(box.data());
  }
  reportOps(state, allocs);
}

void BM_RawSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const boxShared key = someKey();
  const auto nonce = boxNonce(kCounter);
  const std::vector<std::uint8_t> msg(size, 0xab);
  std::vector<std::uint8_t> box(kBoxOverhead + size);
  const std::uint64_t allocs = ostrelld::bench::allocations();
  for (auto _ : state) {
    crypto_secretbox_easy(box.data(), msg.data(), size, nonce.data(), key.data());
    benchmark::DoNotOptimize(box.data());
  }
  reportOps(state, allocs);
}

// Opening in place overwrites the ciphertext, so each iteration opens a fresh copy of the sealed
// box; the plain form copies the same bytes so that the two stay comparable.
void BM_Open(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const boxShared key = someKey();
  std::vector<std::uint8_t> sealed(kBoxOverhead + size, 0xab);
  boxSealInPlace(sealed, kCounter, key);
  std::vector<std::uint8_t> box(sealed.size());
  const std::uint64_t allocs = ostrelld::bench::allocations();
  for (auto _ : state) {
    std::copy(sealed.begin(), sealed.end(), box.begin());
    if (!boxOpenInPlace(box, kCounter, key)) state.SkipWithError("does not open");
    benchmark::DoNotOptimize(box.data());
  }
  reportOps(state, allocs);
}

void BM_RawOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const boxShared key = someKey();
  const auto nonce = boxNonce(kCounter);
  const std::vector<std::uint8_t> msg(size, 0xab);
  std::vector<std::uint8_t> sealed(kBoxOverhead + size);
  crypto_secretbox_easy(sealed.data(), msg.data(), size, nonce.data(), key.data());
  std::vector<std::uint8_t> box(sealed.size()), plain(size);
  const std::uint64_t allocs = ostrelld::bench::allocations();
  for (auto _ : state) {
    std::copy(sealed.begin(), sealed.end(), box.begin());
    if (crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce.data(),
                                   key.data()) != 0) {
      state.SkipWithError("does not open");
    }
    benchmark::DoNotOptimize(plain.data());
  }
  reportOps(state, allocs);
}

// The two halves of a handshake message: building and sealing an init for a peer (a fresh
// ephemeral pair, the peer's key converted, a signature, the seal), and opening and checking one.
struct handshakeBed {
  handshakeBed() {
    crypto_sign_keypair(from.data(), fromPriv.data());
    crypto_sign_keypair(to.data(), toPriv.data());
    toBox = e2c::Ed25519PrivateKeyToCurve25519(toPriv);
    const boxKeys current = newBoxKeys(), next = newBoxKeys();
    init = newSessionInit(current.pub, next.pub, 0);
    encryptInit(message, sessionType::init, init, fromPriv, to, group.bytes());
  }
  edPub from{}, to{};
  edPriv fromPriv{}, toPriv{};
  boxPriv toBox{};
  const groupAuth group = newGroupAuth(std::vector<std::uint8_t>{'p', 'w'});
  sessionInit init;
  types::Bytes message;
};

void BM_EncryptInit(benchmark::State& state) {
  handshakeBed bed;
  types::Bytes out;
  out.reserve(kSessionInitSize);
  const std::uint64_t allocs = ostrelld::bench::allocations();
  for (auto _ : state) {
    out.clear();
    encryptInit(out, sessionType::init, bed.init, bed.fromPriv, bed.to, bed.group.bytes());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/op"] = static_cast<double>(ostrelld::bench::allocations() - allocs) /
                                static_cast<double>(state.iterations());
}

void BM_DecryptInit(benchmark::State& state) {
  handshakeBed bed;
  for (auto _ : state) {
    auto init = decryptInit(bed.message, bed.toBox, bed.from, bed.group.bytes());
    if (!init) state.SkipWithError("the init did not open");
    benchmark::DoNotOptimize(init);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("size");
  for (int size : kSizes) b->Arg(size);
}
BENCHMARK(BM_Seal)->Apply(sizes);
BENCHMARK(BM_RawSeal)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);
BENCHMARK(BM_RawOpen)->Apply(sizes);
BENCHMARK(BM_EncryptInit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptInit)->Unit(benchmark::kMicrosecond);

// Shows the runs as usual and keeps each one's throughput by name ("BM_Seal/size:1280").
class collectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && it != r.counters.end()) {
        throughput[r.benchmark_name()] = it->second.value;
      }
    }
  }

  std::map<std::string, double> throughput;
};

}  // namespace
}  // namespace corbel::encrypted

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corbel::encrypted::collectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const char* op : {"Seal", "Open"}) {
    for (int size : corbel::encrypted::kSizes) {
      const std::string arg = "/size:" + std::to_string(size);
      const auto ours = reporter.throughput.find(std::string("BM_") + op + arg);
      const auto raw = reporter.throughput.find(std::string("BM_Raw") + op + arg);
      if (ours == reporter.throughput.end() || raw == reporter.throughput.end()) continue;
      std::printf("%s %d B: %.2f of raw\n", op, size, ours->second / raw->second);
    }
  }
  return 0;
}
