// The spanning tree over in-process meshes: every connected group of nodes agrees on its smallest
// key as root, every chain of parent relations verifies, and the tree heals when nodes or links go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corbel/network/peers.hpp"
#include "fake_neighbour.hpp"
#include "tests/actor/wait.hpp"
#include "tools/mesh/mesh.hpp"

namespace ostrelld::mesh {
namespace {

using namespace std::chrono_literals;
using corbel::actor::testing::eventually;

constexpr double kTimeScale = 20;
constexpr auto kConvergeLimit = 30s;

// Time-scaled protocol timers, but links never time out: a pipe that a busy (sanitised) build
// leaves idle for a while must not drop out of the topology that the test expects.
mesh::options meshOptions(std::uint64_t seed) {
  mesh::options o;
  o.time_scale = kTimeScale;
  o.seed = seed;
  o.extra.push_back([](network::config& c) { c.peerTimeout = std::chrono::minutes(1); });
  return o;
}

std::size_t smallestKeyIndex(const mesh& m, const std::set<std::size_t>& among) {
  return *std::min_element(among.begin(), among.end(),
                           [&](std::size_t a, std::size_t b) { return m.key(a) < m.key(b); });
}

std::set<std::size_t> allNodes(const mesh& m) {
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < m.size(); ++i) out.insert(i);
  return out;
}

struct convergenceCase {
  std::string name;
  topology shape;
  std::size_t nodes;
  std::uint64_t seed;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const convergenceCase& c, std::ostream* os) {
  *os << c.name;
}

class TreeConvergence : public testing::TestWithParam<convergenceCase> {};

TEST_P(TreeConvergence, AgreesOnSmallestKeyAndHealsWhenRootIsCutOff) {
  const convergenceCase& c = GetParam();
  mesh m(c.nodes, meshOptions(c.seed));
  std::mt19937_64 rng(c.seed);
  const edge_list edges = make_edges(c.shape, c.nodes, 3, rng);
  m.link_all(edges);

  ASSERT_TRUE(m.wait_for_agreement(kConvergeLimit)) << "no agreement on the first root";
  const std::size_t root = smallestKeyIndex(m, allNodes(m));
  for (std::size_t i = 0; i < m.size(); ++i) {
    const auto s = m.snapshot(i);
    EXPECT_EQ(s.root, m.key(root)) << "node " << i;
    EXPECT_EQ(s.coords.empty(), i == root) << "node " << i;
  }
  EXPECT_TRUE(m.chains_valid());

  for (auto [a, b] : edges) {
    if (a == root || b == root) m.cut(a, b);
  }
  ASSERT_TRUE(m.wait_for_agreement(kConvergeLimit)) << "no agreement after cutting the root off";
  EXPECT_TRUE(m.chains_valid());

  const auto alone = m.snapshot(root);
  EXPECT_EQ(alone.root, m.key(root));
  EXPECT_EQ(alone.parent, m.key(root));
  EXPECT_EQ(alone.neighbours, 0u);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i != root) {
      EXPECT_NE(m.snapshot(i).root, m.key(root)) << "node " << i;
    }
  }
  if (c.shape == topology::ring || c.shape == topology::random) {
    // The ring stays connected without the root; the random graph need not, so only check that
    // whoever shares a group with the next smallest key follows it.
    std::set<std::size_t> rest = allNodes(m);
    rest.erase(root);
    const std::size_t next = smallestKeyIndex(m, rest);
    for (std::size_t i : rest) {
      if (m.expected_root(i) == m.key(next)) {
        EXPECT_EQ(m.snapshot(i).root, m.key(next)) << "node " << i;
      }
    }
    if (c.shape == topology::ring) {
      for (std::size_t i : rest) EXPECT_EQ(m.snapshot(i).root, m.key(next)) << "node " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Topologies, TreeConvergence,
                         testing::Values(convergenceCase{"line", topology::line, 12, 1},
                                         convergenceCase{"ring", topology::ring, 16, 2},
                                         convergenceCase{"star", topology::star, 16, 3},
                                         convergenceCase{"random", topology::random, 20, 4},
                                         convergenceCase{"random2", topology::random, 16, 5}),
                         [](const testing::TestParamInfo<convergenceCase>& info) {
                           return info.param.name;
                         });

TEST(Tree, LargerKeyBecomesChildOfSmaller) {
  mesh m(2, meshOptions(7));
  m.link(0, 1);
  ASSERT_TRUE(m.wait_for_agreement(kConvergeLimit));
  const std::size_t small = m.key(0) < m.key(1) ? 0 : 1;
  const std::size_t large = 1 - small;

  const auto parent = m.snapshot(small);
  EXPECT_EQ(parent.root, m.key(small));
  EXPECT_EQ(parent.parent, m.key(small));
  EXPECT_TRUE(parent.coords.empty());

  const auto child = m.snapshot(large);
  EXPECT_EQ(child.root, m.key(small));
  EXPECT_EQ(child.parent, m.key(small));
  ASSERT_EQ(child.coords.size(), 1u);
  EXPECT_EQ(child.coords[0], 1u) << "the only neighbour of the root has its first port";
  EXPECT_GT(child.seq, 1u) << "the first own info is a root info";
  EXPECT_TRUE(m.chains_valid());
}

// With its parent gone, a node does not follow a neighbour whose chain to a smaller root runs
// through the node itself (the neighbour's info is stale, and the chain would be a loop): it waits
// and becomes a root instead. The neighbours here are driven by hand to build exactly that state.
TEST(Tree, NeverAdoptsNeighbourWhoseChainPassesThroughIt) {
  namespace test = corbel::network::test;
  using corbel::network::routerAnnounce;
  using corbel::network::routerSigReq;
  using corbel::network::wirePacketType;
  const test::keyPair nodeKey = test::newKey();
  test::keyPair parentKey = test::newKey();
  while (!(parentKey.pub < nodeKey.pub)) parentKey = test::newKey();
  const test::keyPair childKey = test::newKey();
  test::linkBed bed({test::linkTimers(1s, std::chrono::minutes(1), 10ms)}, nodeKey);
  auto& parent = bed.connect(parentKey);
  auto& child = bed.connect(childKey);

  // The parent: a root that answers the node's request.
  auto req = parent.readType(wirePacketType::typeSigReq);
  ASSERT_TRUE(req);
  auto parentReq = test::decodeFrame<routerSigReq>(*req);
  ASSERT_TRUE(parentReq);
  parent.send(wirePacketType::typeAnnounce, test::rootAnnounce(parentKey));
  parent.send(wirePacketType::typeSigRes,
              test::signedResponse(parentKey, bed.key(), 1, *parentReq));

  // The child hears the node's new info; it answers the node's latest request, has the node sign
  // as its parent and announces itself below it.
  std::optional<routerSigReq> latest;
  for (bool adopted = false; !adopted;) {
    auto frame = child.read();
    ASSERT_TRUE(frame) << frame.error().message();
    if (test::isType(*frame, wirePacketType::typeSigReq)) {
      latest = test::decodeFrame<routerSigReq>(*frame);
    } else if (test::isType(*frame, wirePacketType::typeAnnounce)) {
      auto ann = test::decodeFrame<routerAnnounce>(*frame);
      adopted = ann && ann->key == bed.key() && ann->parent == parentKey.pub;
    }
  }
  ASSERT_TRUE(latest);
  child.send(wirePacketType::typeSigRes, test::signedResponse(childKey, bed.key(), 1, *latest));
  auto signature = child.askSignature(bed.key());
  ASSERT_TRUE(signature);
  child.send(wirePacketType::typeAnnounce, test::childAnnounce(childKey, bed.key(), *signature));
  auto& r = *bed.node().core().router;
  const auto infos = [&r] { return r.actor.block([&r] { return r._snapshot().infos; }).value(); };
  const auto until = std::chrono::steady_clock::now() + test::kLimit;
  while (infos() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the child's info never arrived";
    std::this_thread::sleep_for(1ms);
  }

  parent.stream->close();
  ASSERT_TRUE(parent.ended());
  for (bool root = false; !root;) {
    auto frame = child.readType(wirePacketType::typeAnnounce);
    ASSERT_TRUE(frame) << frame.error().message();
    auto ann = test::decodeFrame<routerAnnounce>(*frame);
    ASSERT_TRUE(ann);
    if (ann->key != bed.key()) continue;
    ASSERT_NE(ann->parent, childKey.pub) << "adopted a parent whose chain runs through itself";
    root = ann->parent == bed.key();
  }
  const auto s = r.actor.block([&r] { return r._snapshot(); }).value();
  EXPECT_EQ(s.root, bed.key());
  EXPECT_TRUE(s.chainValid);
}

// A link that ends on its own (not cut) is linked again, as a link manager redials.
TEST(Tree, MeshRelinksALinkThatEndedOnItsOwn) {
  mesh::options opts = meshOptions(3);
  opts.relink = true;
  mesh m(2, opts);
  m.link(0, 1);
  ASSERT_TRUE(m.wait_for_agreement(kConvergeLimit));
  auto& table = *m.node(0).core().peers;
  const auto links = table.actor.block([&table] { return table._links(); }).value();
  ASSERT_EQ(links.size(), 1u);
  links.front()->conn->close();
  EXPECT_TRUE(eventually([&] { return m.relinked() == 1 && m.running_links() == 2; }));
  EXPECT_TRUE(m.wait_for_agreement(kConvergeLimit));
  EXPECT_EQ(m.live_components(), 1u);

  m.cut(0, 1);  // a cut link stays cut
  EXPECT_TRUE(eventually([&] { return m.running_links() == 0; }));
  std::this_thread::sleep_for(4 * m.maintenance_period());
  EXPECT_EQ(m.relinked(), 1u);
  EXPECT_EQ(m.live_components(), 2u);
}

TEST(Tree, KilledMiddleNodeSplitsLineIntoTwoTrees) {
  constexpr std::size_t kNodes = 9;
  constexpr std::size_t kMiddle = kNodes / 2;
  mesh m(kNodes, meshOptions(11));
  std::mt19937_64 rng(11);
  m.link_all(make_edges(topology::line, kNodes, 2, rng));
  ASSERT_TRUE(m.wait_for_agreement(kConvergeLimit));

  m.kill(kMiddle);
  ASSERT_TRUE(m.wait_for_agreement(kConvergeLimit));
  EXPECT_TRUE(m.chains_valid());

  std::set<std::size_t> left, right;
  for (std::size_t i = 0; i < kMiddle; ++i) left.insert(i);
  for (std::size_t i = kMiddle + 1; i < kNodes; ++i) right.insert(i);
  for (const auto* side : {&left, &right}) {
    const PublicKey root = m.key(smallestKeyIndex(m, *side));
    for (std::size_t i : *side) EXPECT_EQ(m.snapshot(i).root, root) << "node " << i;
  }
}

}  // namespace
}  // namespace ostrelld::mesh
