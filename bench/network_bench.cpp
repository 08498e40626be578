// Costs on the routing layer's per-message paths: tree announcements on and off the wire, and the
// per-link packet queue.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "corbel/network/packet_queue.hpp"
#include "corbel/network/router_messages.hpp"

namespace {

using namespace corbel::network;

routerAnnounce signedAnnounce() {
  if (sodium_init() < 0) std::abort();
  PublicKey nodePub, parentPub;
  PrivateKey nodePriv, parentPriv;
  crypto_sign_keypair(nodePub.data(), nodePriv.data());
  crypto_sign_keypair(parentPub.data(), parentPriv.data());
  routerSigRes res{{123456, 0x0123456789abcdef}, 42, {}};
  const sigBytes bytes = res.bytesForSig(nodePub, parentPub);
  res.psig = sign(parentPriv, bytes.view());
  return routerAnnounce{res, nodePub, parentPub, sign(nodePriv, bytes.view())};
}

void BM_AnnounceEncodeFrame(benchmark::State& state) {
  const routerAnnounce ann = signedAnnounce();
  Bytes out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    wireAppendFrame(out, wirePacketType::typeAnnounce, ann);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AnnounceEncodeFrame);

void BM_AnnounceDecode(benchmark::State& state) {
  Bytes body;
  signedAnnounce().encode(body);
  routerAnnounce ann;
  for (auto _ : state) {
    auto status = ann.decode(body);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(ann);
  }
}
BENCHMARK(BM_AnnounceDecode);

void BM_AnnounceCheck(benchmark::State& state) {
  const routerAnnounce ann = signedAnnounce();
  for (auto _ : state) benchmark::DoNotOptimize(ann.check());
}
BENCHMARK(BM_AnnounceCheck);

// Records recycled through a free list, as traffic records are, so that the queue is measured
// rather than the allocator.
class benchPacket final : public pqPacket {
 public:
  static pqOwned<benchPacket> get(std::uint8_t source, std::uint8_t dest, std::size_t size) {
    benchPacket* p;
    if (spare().empty()) {
      p = new benchPacket;
    } else {
      p = spare().back();
      spare().pop_back();
    }
    p->source_[0] = source;
    p->dest_[0] = dest;
    p->size_ = size;
    return pqOwned<benchPacket>(p);
  }

  wirePacketType wireType() const override { return wirePacketType::typeTraffic; }
  const PublicKey& sourceKey() const override { return source_; }
  const PublicKey& destKey() const override { return dest_; }
  std::size_t size() const override { return size_; }
  void encode(Bytes&) const override {}
  void release() override { spare().push_back(this); }

 private:
  static std::vector<benchPacket*>& spare() {
    static std::vector<benchPacket*> list;
    return list;
  }
  PublicKey source_{};
  PublicKey dest_{};
  std::size_t size_ = 0;
};

// A standing backlog of 64 packets spread over the given number of flows; each iteration pushes
// one and pops the oldest.
void BM_QueuePushPop(benchmark::State& state) {
  const auto flows = static_cast<std::uint8_t>(state.range(0));
  packetQueue q;
  std::uint64_t n = 0;
  for (; n < 64; ++n) q.push(benchPacket::get(n % flows, (n / flows) % flows, 1000));
  for (auto _ : state) {
    q.push(benchPacket::get(n % flows, (n / flows) % flows, 1000));
    ++n;
    auto p = q.pop();
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushPop)->Arg(1)->Arg(4)->Arg(16);

// A link that never drains: every push beyond 64 KiB costs a drop.
void BM_QueuePushDrop(benchmark::State& state) {
  const auto flows = static_cast<std::uint8_t>(state.range(0));
  constexpr std::uint64_t kLimit = 64 * 1024;
  packetQueue q;
  std::uint64_t n = 0;
  for (auto _ : state) {
    q.push(benchPacket::get(n % flows, (n / flows) % flows, 1000));
    ++n;
    while (q.size() > kLimit) q.drop();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushDrop)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
