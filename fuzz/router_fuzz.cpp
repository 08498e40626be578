// The router's handlers fed hostile messages as if their signatures had checked: a node with three
// linked neighbours receives, from any of them and in any order, requests, responses and
// announcements that decoded but were never verified, pathfinding and bloom messages, and link
// losses. Whatever a neighbour may sign with keys of its own must never break the router.
//
// Input: a sequence of commands. Byte 0: the neighbour (low two bits) and the kind (the rest);
// bytes 1 and 2: the body's length, little-endian, cut to what is left; then the body.
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "corbel/actor/pipe.hpp"
#include "corbel/network/packet_conn.hpp"
#include "corbel/network/peers.hpp"
#include "corbel/network/pool.hpp"
#include "corbel/network/router.hpp"
#include "message_fuzz.hpp"
#include "run_link.hpp"

namespace {

using namespace corbel;
using namespace corbel::network;

constexpr std::size_t kNeighbours = 3;

struct keyPair {
  types::PublicKey pub{};
  types::PrivateKey priv{};
};

struct bed {
  bed() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(self.pub.data(), self.priv.data());
    for (auto& n : neighbours) crypto_sign_keypair(n.pub.data(), n.priv.data());
  }
  actor::Loop loop{1};
  keyPair self;
  std::array<keyPair, kNeighbours> neighbours;
};

bed& theBed() {
  static bed* const b = new bed;  // lives for the whole fuzzing run
  return *b;
}

// A fresh node with its neighbours' links running, so that no input sees another's state.
struct node {
  explicit node(bed& b) {
    auto conn = PacketConn::NewPacketConn(
        b.loop.io(), b.self.priv, {[](config& c) { c.peerTimeout = std::chrono::hours(1); }});
    if (!conn) std::abort();
    pc = std::move(conn).value();
    for (std::size_t i = 0; i < kNeighbours; ++i) {
      auto [ours, theirs] = actor::make_pipe(b.loop.io());
      remote[i] = theirs;
      ended[i] = fuzz::runLink(*pc, b.neighbours[i].pub, ours);
    }
    router& r = *pc->core().router;
    while (r.actor.block([&r] { return r.peers.size(); }).value_or(0) < kNeighbours) {
      std::this_thread::yield();
    }
    auto& table = *pc->core().peers;
    const auto links = table.actor.block([&table] { return table._links(); });
    FUZZ_CHECK(links && links->size() == kNeighbours);
    for (const auto& p : *links) {
      for (std::size_t i = 0; i < kNeighbours; ++i) {
        if (p->key == b.neighbours[i].pub) link[i] = p;
      }
    }
  }

  ~node() {
    FUZZ_CHECK(pc->Close().ok());
    for (auto& e : ended) FUZZ_CHECK(!e.get().ok());
  }

  std::shared_ptr<PacketConn> pc;
  std::array<std::shared_ptr<actor::Stream>, kNeighbours> remote;
  std::array<std::future<types::Status>, kNeighbours> ended;
  std::array<std::shared_ptr<peer>, kNeighbours> link;
};

enum class kind : std::uint8_t { request, response, announce, pathfinding, linkLost };
constexpr std::uint8_t kKinds = 5;

constexpr std::array<wirePacketType, 4> kPathfindingTypes{
    wirePacketType::typeBloom, wirePacketType::typePathLookup, wirePacketType::typePathNotify,
    wirePacketType::typePathBroken};

// Runs one command against the router; bodies that do not decode are dropped as a link would.
void feed(node& n, std::size_t who, kind k, std::span<const std::uint8_t> body) {
  router& r = *n.pc->core().router;
  const std::shared_ptr<peer>& p = n.link[who];
  switch (k) {
    case kind::request: {
      routerSigReq req;
      if (req.decode(body).ok()) r.actor.block([&] { r._handleRequest(p, req); });
      break;
    }
    case kind::response: {
      routerSigRes res;
      if (res.decode(body).ok()) {
        const auto rtt = std::chrono::milliseconds(res.port % 2000);
        r.actor.block([&] { r._handleResponse(p, res, rtt); });
      }
      break;
    }
    case kind::announce: {
      routerAnnounce ann;
      if (ann.decode(body).ok()) r.actor.block([&] { r._handleAnnounce(p, ann); });
      break;
    }
    case kind::pathfinding: {
      if (body.empty()) break;
      const wirePacketType type = kPathfindingTypes[body[0] % kPathfindingTypes.size()];
      // On the link's actor, as the link itself would deliver them.
      p->actor.block([&] { (void)r.handlePathfinding(*p, type, body.subspan(1)); });
      break;
    }
    case kind::linkLost:
      n.remote[who]->close();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    node n(theBed());
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= 3) {
      const std::size_t who = (in[0] & 3) % kNeighbours;
      const auto k = static_cast<kind>((in[0] >> 2) % kKinds);
      const std::size_t length = std::min<std::size_t>(in[1] | (in[2] << 8), in.size() - 3);
      feed(n, who, k, in.subspan(3, length));
      in = in.subspan(3 + length);
    }
    // Everything the commands set off has run once the router answers.
    auto& r = *n.pc->core().router;
    FUZZ_CHECK(r.actor.block([] {}));
  }
  network::trimPools();
  return 0;
}
