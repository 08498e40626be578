// Routing over in-process meshes of real nodes: path discovery and greedy forwarding deliver every
// datagram, traced routes are loop-free, a broken route is reported to its sender and replaced,
// lookups by the partial key of an address find the full key, and the greedy next hop follows
// the tree distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corbel/network/peers.hpp"
#include "corbel/network/pool.hpp"
#include "src/address/address.hpp"
#include "tools/mesh/mesh.hpp"

namespace ostrelld::mesh {
namespace {

using namespace std::chrono_literals;
using network::router;

// Protocol timers run five times faster: faster still, a sanitised build spends its time on
// keep-alives and maintenance passes and falls behind them.
constexpr double kTimeScale = 5;
constexpr auto kLimit = 30s;  // for things that do happen; generous for sanitised builds
constexpr std::uint64_t kUnreachable = router::kUnreachable;

// Time-scaled protocol timers; links never time out, paths never expire and tree entries are
// neither refreshed nor timed out within a test, so that only what a test does changes the
// topology and the known paths, however slowly a sanitised build runs.
mesh::options meshOptions(std::uint64_t seed, std::vector<network::Option> extra = {}) {
  mesh::options o;
  o.time_scale = kTimeScale;
  o.seed = seed;
  o.extra.push_back([](network::config& c) {
    c.peerTimeout = std::chrono::minutes(1);
    c.pathTimeout = std::chrono::minutes(10);
    c.routerRefresh = std::chrono::minutes(10);
    c.routerTimeout = std::chrono::minutes(15);
  });
  o.extra.insert(o.extra.end(), extra.begin(), extra.end());
  return o;
}

template <typename F>
auto inRouter(mesh& m, std::size_t i, F fn) {
  router& r = *m.node(i).core().router;
  if constexpr (std::is_void_v<decltype(fn(r))>) {
    return r.actor.block([&r, &fn] { fn(r); });
  } else {
    return r.actor.block([&r, &fn] { return fn(r); }).value();
  }
}

bool hasPath(mesh& m, std::size_t src, const PublicKey& dest) {
  return inRouter(m, src, [&dest](router& r) { return r.pathfinder._hasPath(dest); });
}

// Datagrams carry their sender's index, their destination's index and a sequence number (from 1);
// the recorder keeps, per ordered pair, the highest number delivered.
class recorder {
 public:
  explicit recorder(mesh& m) : m_(m), state_(std::make_shared<state>(m.size())) {
    m.start_readers([s = state_, &m](std::size_t dst, const PublicKey& from,
                                     std::span<const std::uint8_t> payload) {
      if (payload.size() != 6 || payload[0] >= s->n || payload[1] != dst ||
          from != m.key(payload[0])) {
        ++s->wrong;
        return;
      }
      std::uint32_t seq;
      std::memcpy(&seq, payload.data() + 2, 4);
      auto& latest = s->latest[payload[0] * s->n + dst];
      std::uint32_t seen = latest.load();
      while (seen < seq && !latest.compare_exchange_weak(seen, seq)) {
      }
    });
  }

  void send(std::size_t src, std::size_t dst, std::uint32_t seq) {
    std::uint8_t payload[6] = {static_cast<std::uint8_t>(src), static_cast<std::uint8_t>(dst)};
    std::memcpy(payload + 2, &seq, 4);
    ASSERT_TRUE(m_.node(src).WriteTo(payload, m_.key(dst)));
  }

  std::uint32_t latest(std::size_t src, std::size_t dst) const {
    return state_->latest[src * state_->n + dst].load();
  }
  // Datagrams that reached the wrong node, or named the wrong sender.
  std::uint64_t wrong() const { return state_->wrong.load(); }

 private:
  struct state {
    explicit state(std::size_t nodes) : n(nodes), latest(nodes * nodes) {}
    const std::size_t n;
    std::vector<std::atomic<std::uint32_t>> latest;
    std::atomic<std::uint64_t> wrong{0};
  };

  mesh& m_;
  std::shared_ptr<state> state_;
};

using flow = std::pair<std::size_t, std::size_t>;

// Like any application: retries the flows whose source has no path yet, since a lookup made
// before the bloom filters settled finds nobody to answer. `discover` starts one attempt.
// Returns the flows still without a path at the time limit, so that a failure names them.
template <typename Discover, typename Known>
std::vector<flow> waitForPaths(mesh& m, std::vector<flow> pending, Discover discover, Known known) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kLimit) {
    for (const flow& f : pending) discover(f);
    std::this_thread::sleep_for(m.maintenance_period() * 2);
    std::erase_if(pending, [&](const flow& f) { return known(f); });
    if (pending.empty()) break;
  }
  return pending;
}

std::string describe(const std::vector<flow>& flows) {
  std::string out;
  for (const flow& f : flows) {
    out += ' ';
    out += std::to_string(f.first);
    out += "->";
    out += std::to_string(f.second);
  }
  return out;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::nanoseconds limit = kLimit) {
  const auto start = std::chrono::steady_clock::now();
  while (!pred()) {
    if (std::chrono::steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool isEdge(const edge_list& edges, std::size_t a, std::size_t b) {
  return std::any_of(edges.begin(), edges.end(), [&](const auto& e) {
    return (e.first == a && e.second == b) || (e.first == b && e.second == a);
  });
}

// --- every pair ----------------------------------------------------------------------------------

struct meshCase {
  std::string name;
  std::size_t nodes;
  std::size_t degree;
  std::uint64_t seed;
};

void PrintTo(const meshCase& c, std::ostream* os) {
  *os << c.name;
}

class AllPairs : public testing::TestWithParam<meshCase> {};

TEST_P(AllPairs, EveryDatagramArrivesOverLoopFreeRoutes) {
  const meshCase& c = GetParam();
  mesh m(c.nodes, meshOptions(c.seed));
  std::mt19937_64 rng(c.seed);
  const edge_list edges = make_edges(topology::random, c.nodes, c.degree, rng);
  m.link_all(edges);
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  recorder rec(m);

  std::vector<flow> flows;
  for (std::size_t a = 0; a < c.nodes; ++a) {
    for (std::size_t b = 0; b < c.nodes; ++b) {
      if (a != b) flows.emplace_back(a, b);
    }
  }
  const auto pathless = waitForPaths(
      m, flows, [&](const flow& f) { rec.send(f.first, f.second, 1); },
      [&](const flow& f) { return hasPath(m, f.first, m.key(f.second)); });
  ASSERT_TRUE(pathless.empty()) << "no path for" << describe(pathless);

  for (const flow& f : flows) rec.send(f.first, f.second, 2);
  const bool all = eventually([&] {
    return std::all_of(flows.begin(), flows.end(),
                       [&](const flow& f) { return rec.latest(f.first, f.second) >= 2; });
  });
  const auto delivered = std::count_if(flows.begin(), flows.end(), [&](const flow& f) {
    return rec.latest(f.first, f.second) >= 2;
  });
  EXPECT_TRUE(all) << delivered << " of " << flows.size() << " datagrams delivered";
  EXPECT_EQ(rec.wrong(), 0u);

  for (const flow& f : flows) {
    const auto hops = m.trace(f.first, f.second);
    ASSERT_TRUE(hops) << f.first << " -> " << f.second << " does not arrive";
    EXPECT_EQ(hops->front(), f.first);
    EXPECT_EQ(hops->back(), f.second);
    EXPECT_EQ(std::set<std::size_t>(hops->begin(), hops->end()).size(), hops->size())
        << f.first << " -> " << f.second << " visits a node twice";
    for (std::size_t i = 0; i + 1 < hops->size(); ++i) {
      EXPECT_TRUE(isEdge(edges, (*hops)[i], (*hops)[i + 1]));
    }
    EXPECT_GE(hops->size() - 1, *m.shortest_hops(f.first, f.second));
  }
}

INSTANTIATE_TEST_SUITE_P(RandomMeshes, AllPairs,
                         testing::Values(meshCase{"nodes24", 24, 3, 7},
                                         meshCase{"nodes20sparse", 20, 2, 11}),
                         [](const auto& info) { return info.param.name; });

// --- a broken route ------------------------------------------------------------------------------

TEST(BrokenPath, SenderIsToldLooksUpAgainAndTrafficResumes) {
  // A ring of six whose smallest key (the root) sends to the node two hops away; the other way
  // round is four hops.
  mesh m(6, meshOptions(3));
  std::vector<std::size_t> ring(6);
  std::iota(ring.begin(), ring.end(), 0);
  std::sort(ring.begin(), ring.end(),
            [&](std::size_t a, std::size_t b) { return m.key(a) < m.key(b); });
  for (std::size_t i = 0; i < ring.size(); ++i) m.link(ring[i], ring[(i + 1) % ring.size()]);
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  const std::size_t src = ring[0];
  const std::size_t dst = ring[2];
  recorder rec(m);

  std::uint32_t seq = 1;
  ASSERT_TRUE(waitForPaths(
                  m, {{src, dst}}, [&](const flow&) { rec.send(src, dst, seq++); },
                  [&](const flow&) { return rec.latest(src, dst) > 0; })
                  .empty());
  const auto before = m.trace(src, dst);
  ASSERT_TRUE(before);
  ASSERT_GE(before->size(), 3u);

  const auto& counts = m.counters().by_type;
  const std::uint64_t broken0 = counts[8].load();
  const std::uint64_t lookups0 = counts[6].load();
  m.cut((*before)[1], (*before)[2]);
  const std::uint32_t firstAfterCut = seq;
  const bool resumed = eventually([&] {
    rec.send(src, dst, seq++);
    std::this_thread::sleep_for(m.maintenance_period());
    return rec.latest(src, dst) >= firstAfterCut;
  });
  ASSERT_TRUE(resumed) << "no datagram arrived after the cut";
  EXPECT_GT(counts[8].load(), broken0) << "the stalled node reports the broken path";
  EXPECT_GT(counts[6].load(), lookups0) << "the sender looks the destination up again";
  EXPECT_EQ(rec.wrong(), 0u);

  // The sender now holds the destination's new coordinates and the route goes the other way.
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  const network::Path coords = m.snapshot(dst).coords;
  EXPECT_TRUE(eventually([&] {
    return inRouter(m, src, [&](router& r) {
      const network::Path* p = r.pathfinder._pathOf(m.key(dst));
      return p != nullptr && *p == coords;
    });
  }));
  const auto after = m.trace(src, dst);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 5u);
  EXPECT_EQ(std::set<std::size_t>(after->begin(), after->end()).size(), after->size());
}

// A datagram written before the bloom filters know its destination waits for a lookup that
// reached nobody; with nothing else written, the lookup is sent again until it finds the path.
TEST(Lookups, AWaitingDatagramIsLookedUpAgainUntilItsPathIsFound) {
  mesh m(2, meshOptions(5));
  recorder rec(m);
  m.link(0, 1);
  rec.send(0, 1, 1);  // node 0 holds no filter from node 1 yet
  EXPECT_TRUE(eventually([&] { return rec.latest(0, 1) == 1; }, m.maintenance_period() * 30));
}

// --- long datagrams ------------------------------------------------------------------------------

// A long datagram is framed in place around its payload where the buffer has room in front, and
// copied where it has not; the receiving node keeps the frame's buffer as the payload's and the
// forwarding node frames it again in place. Every way, the bytes arrive as they were sent.
TEST(LongDatagrams, ArriveIntactWhetherFramedInPlaceOrCopied) {
  mesh m(3, meshOptions(5));
  m.link(0, 1);
  m.link(1, 2);
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  std::mutex mu;
  std::vector<corbel::types::Bytes> got;
  m.start_readers([&](std::size_t dst, const PublicKey&, std::span<const std::uint8_t> payload) {
    if (dst != 2) return;
    std::lock_guard lock(mu);
    got.emplace_back(payload.begin(), payload.end());
  });
  const auto arrived = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  const std::vector<std::uint8_t> probe(8);
  ASSERT_TRUE(eventually([&] {
    (void)m.node(0).WriteTo(probe, m.key(2));
    std::this_thread::sleep_for(m.maintenance_period());
    return arrived() > 0;
  })) << "no path from the first node to the last";

  struct sendCase {
    std::size_t size;
    std::optional<std::size_t> headroom;  // none: WriteTo copies from a span
  };
  const sendCase cases[] = {{5000, network::kPacketHeadroom},
                            {60000, network::kPacketHeadroom},
                            {60000, 0},
                            {60000, std::nullopt},
                            {4000, 0}};
  for (const sendCase& c : cases) {
    corbel::types::Bytes sent(c.size);
    for (std::size_t k = 0; k < sent.size(); ++k) sent[k] = static_cast<std::uint8_t>(k * 7 + 3);
    const std::size_t before = arrived();
    if (c.headroom) {
      corbel::types::PacketBuffer packet = network::allocPacket(c.size, *c.headroom);
      std::copy(sent.begin(), sent.end(), packet.data());
      ASSERT_TRUE(m.node(0).WriteTo(std::move(packet), m.key(2)));
    } else {
      ASSERT_TRUE(m.node(0).WriteTo(sent, m.key(2)));
    }
    ASSERT_TRUE(eventually([&] { return arrived() > before; })) << c.size;
    std::lock_guard lock(mu);
    EXPECT_EQ(got.back(), sent) << c.size << " bytes, headroom " << c.headroom.value_or(~0u);
  }
}

// The one link of a node linked to a single neighbour (null if it has another number of links).
std::shared_ptr<network::peer> onlyLink(network::core& c) {
  const auto links = c.peers->actor.block([&] { return c.peers->_links(); });
  return links && links->size() == 1 ? links->front() : nullptr;
}

// A datagram of `size` zero bytes on the stored path `path`, as the router queues it for a link.
network::trafficHandle trafficOnPath(const network::Path& path, const PublicKey& source,
                                     const PublicKey& dest, std::size_t size) {
  network::trafficHandle tr = network::allocTraffic();
  tr->path = path;
  tr->source = source;
  tr->dest = dest;
  tr->setPayload(std::vector<std::uint8_t>(size));
  return tr;
}

// A queued message too long for the link's frame limit is dropped and counted, and the queue goes
// on with the next one at once.
TEST(LongDatagrams, OneTooLongForTheLinkIsDroppedAndTheQueueGoesOn) {
  mesh m(2, meshOptions(9, {[](network::config& c) { c.peerMaxMessageSize = 1000; }}));
  m.link(0, 1);
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  std::atomic<std::size_t> arrived{0};
  m.start_readers([&](std::size_t dst, const PublicKey&, std::span<const std::uint8_t> payload) {
    if (dst == 1 && payload.size() == 8) ++arrived;
  });
  network::core& sender = m.node(0).core();
  const std::shared_ptr<network::peer> link = onlyLink(sender);
  ASSERT_TRUE(link);
  const network::Path coords = m.snapshot(1).coords;
  const auto datagram = [&](std::size_t size) {
    return network::pqHandle(trafficOnPath(coords, m.key(0), m.key(1), size).release());
  };

  const std::uint64_t oversize = sender.drops.oversize.load();
  for (std::size_t round = 1; round <= 3; ++round) {
    sender.router->actor.block([&] {
      link->sendQueued(sender.router->actor, datagram(2000));
      link->sendQueued(sender.router->actor, datagram(8));
    });
    // Not held back until something else moves the queue.
    EXPECT_TRUE(eventually([&] { return arrived.load() == round; }, 2s)) << "round " << round;
  }
  EXPECT_EQ(sender.drops.oversize.load() - oversize, 3u);
}

// A burst larger than the link can take at once fills the writer's buffers, and the rest waits in
// the link's queue up to its limit: beyond it the heaviest flow loses its own packets, counted,
// while a light flow beside it loses none. What was kept arrives once the writes complete.
TEST(LinkQueue, AStalledLinkDropsTheHeaviestFlowsPacketsAndDeliversTheRest) {
  constexpr std::uint64_t kQueueLimit = 100000;
  mesh m(2, meshOptions(9, {[](network::config& c) { c.peerMaxMessageSize = kQueueLimit; }}));
  m.link(0, 1);
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  std::atomic<std::size_t> heavyArrived{0}, lightArrived{0};
  PublicKey lightSource;
  lightSource.fill(0x5a);
  m.start_readers(
      [&](std::size_t dst, const PublicKey& from, std::span<const std::uint8_t> payload) {
        if (dst != 1 || payload.size() != 1000) return;
        ++(from == lightSource ? lightArrived : heavyArrived);
      });
  network::core& sender = m.node(0).core();
  const std::shared_ptr<network::peer> link = onlyLink(sender);
  ASSERT_TRUE(link);
  const network::Path coords = m.snapshot(1).coords;
  const auto datagram = [&](const PublicKey& source) {
    return trafficOnPath(coords, source, m.key(1), 1000);
  };

  // One delivery, so no write can complete before all of it has been taken.
  constexpr std::size_t kHeavy = 1000, kLight = 20;
  network::core& receiver = m.node(1).core();
  const std::uint64_t linkDropsBefore = sender.drops.linkQueueFull.load();
  const std::uint64_t readerDropsBefore = receiver.drops.receiveQueueFull.load();
  const auto linkDrops = [&] { return sender.drops.linkQueueFull.load() - linkDropsBefore; };
  // A loaded machine's reader may fall behind too; its queue has the same limit and rule.
  const auto readerDrops = [&] {
    return receiver.drops.receiveQueueFull.load() - readerDropsBefore;
  };
  sender.router->actor.block([&] {
    network::trafficBatch batch;
    for (std::size_t k = 0; k < kHeavy; ++k) {
      batch.push(datagram(m.key(0)));
      if (k % (kHeavy / kLight) == 0) batch.push(datagram(lightSource));
    }
    link->sendQueued(sender.router->actor, std::move(batch));
  });
  ASSERT_TRUE(eventually([&] {
    return lightArrived.load() + heavyArrived.load() + linkDrops() + readerDrops() ==
           kHeavy + kLight;
  })) << heavyArrived.load()
      << " + " << lightArrived.load() << " arrived, " << linkDrops() << " + " << readerDrops()
      << " dropped";
  EXPECT_EQ(lightArrived.load(), kLight);
  // The buffers hold about 64 KiB and the queue kQueueLimit bytes of bodies.
  const std::uint64_t carried = heavyArrived.load() + readerDrops();
  EXPECT_GT(carried, kQueueLimit / 1000);
  EXPECT_LT(carried, (kQueueLimit + 128 * 1024) / 1000);
}

// --- lookups by address --------------------------------------------------------------------------

PublicKey partialKey(const PublicKey& key) {
  return address::GetKey(*address::AddrForKey(key));
}

TEST(AddressLookup, PartialKeyLookupStoresThePathUnderTheFullKey) {
  struct notified {
    std::mutex mu;
    std::set<PublicKey> keys;
  };
  auto seen = std::make_shared<notified>();
  mesh m(10, meshOptions(5, {network::WithBloomTransform(partialKey),
                             network::WithPathNotify([seen](const PublicKey& k) {
                               std::lock_guard lock(seen->mu);
                               seen->keys.insert(k);
                             })}));
  std::mt19937_64 rng(5);
  m.link_all(make_edges(topology::random, m.size(), 3, rng));
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  recorder rec(m);

  std::vector<flow> flows;
  for (std::size_t a : {0u, 1u}) {
    for (std::size_t b = 0; b < m.size(); ++b) {
      if (a != b) flows.emplace_back(a, b);
    }
  }
  const auto pathless = waitForPaths(
      m, flows, [&](const flow& f) { m.node(f.first).SendLookup(partialKey(m.key(f.second))); },
      [&](const flow& f) { return hasPath(m, f.first, m.key(f.second)); });
  ASSERT_TRUE(pathless.empty()) << "a lookup by address found no full key for"
                                << describe(pathless);

  for (const flow& f : flows) {
    const PublicKey& full = m.key(f.second);
    ASSERT_NE(partialKey(full), full);
    EXPECT_FALSE(hasPath(m, f.first, partialKey(full)));
    std::lock_guard lock(seen->mu);
    EXPECT_TRUE(seen->keys.contains(full)) << "the path-notify callback names the full key";
    EXPECT_FALSE(seen->keys.contains(partialKey(full)));
  }
  // The paths carry traffic to the full keys at once.
  for (const flow& f : flows) rec.send(f.first, f.second, 1);
  EXPECT_TRUE(eventually([&] {
    return std::all_of(flows.begin(), flows.end(),
                       [&](const flow& f) { return rec.latest(f.first, f.second) >= 1; });
  }));
  EXPECT_EQ(rec.wrong(), 0u);
}

// --- greedy next hop -----------------------------------------------------------------------------

TEST(GreedyNextHop, FollowsTreeDistancesOnALine) {
  // On a line the spanning tree is the line itself: tree distance is |i - j|. Nodes 0 and 1 are
  // joined twice, with prio 5 and 2; the prio 2 link must carry everything between them.
  constexpr std::size_t n = 6;
  mesh m(n, meshOptions(9));
  m.link(0, 1, 5);
  m.link(0, 1, 2);
  for (std::size_t i = 1; i + 1 < n; ++i) m.link(i, i + 1);
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  std::vector<network::Path> coords(n);
  for (std::size_t j = 0; j < n; ++j) coords[j] = m.snapshot(j).coords;

  const auto dist = [](std::size_t a, std::size_t b) -> std::uint64_t {
    return a > b ? a - b : b - a;
  };
  // Neighbours' chains reach a node shortly after the roots agree.
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < n; ++i) {
      const bool ok = inRouter(m, i, [&](router& r) {
        for (std::size_t j = 0; j < n; ++j) {
          if (r._getDist(coords[j], m.key(i)) != dist(i, j)) return false;
          if (j + 1 == i || j == i + 1) {
            if (r._getDist(coords[i], m.key(j)) != 1) return false;
          }
        }
        return true;
      });
      if (!ok) return false;
    }
    return true;
  })) << "tree distances on the line";

  for (std::size_t i = 0; i < n; ++i) {
    inRouter(m, i, [&](router& r) {
      for (std::size_t j = 0; j < n; ++j) {
        SCOPED_TRACE(testing::Message() << "at " << i << " towards " << j);
        std::uint64_t watermark = kUnreachable;
        network::peer* next = r._lookup(coords[j], &watermark);
        EXPECT_EQ(watermark, dist(i, j)) << "lowered to the own distance";
        if (i == j) {
          EXPECT_EQ(next, nullptr) << "arrived";
        } else if (next == nullptr) {
          ADD_FAILURE() << "no next hop";
        } else {
          EXPECT_EQ(next->key, m.key(j > i ? i + 1 : i - 1));
          const bool overThePair = i == 0 || (i == 1 && j == 0);
          if (overThePair) {
            EXPECT_EQ(next->prio, 2) << "the lower prio link of the pair";
          }
        }
        // A packet that already came this close is not forwarded, and keeps its watermark.
        watermark = dist(i, j);
        EXPECT_EQ(r._lookup(coords[j], &watermark), nullptr);
        EXPECT_EQ(watermark, dist(i, j));
      }
      // A key this node knows no chain for is unreachable.
      PublicKey stranger;
      stranger.fill(0x42);
      EXPECT_EQ(r._getDist(coords[i], stranger), kUnreachable);
      return 0;
    });
  }
}

}  // namespace
}  // namespace ostrelld::mesh
