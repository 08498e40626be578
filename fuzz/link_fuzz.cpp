// A link's byte stream as a real node reads it: the input goes down an in-memory pipe to a node
// that runs the link with everything behind it (the frame scanner, the reader and its long-frame
// path, the decoders, the router and the pathfinder), until the link ends. Run with
// -max_len=140000 -len_control=0 so that inputs reach the path for frames over 4 KiB.
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "corbel/actor/loop.hpp"
#include "corbel/actor/pipe.hpp"
#include "corbel/network/packet_conn.hpp"
#include "corbel/network/pool.hpp"
#include "message_fuzz.hpp"
#include "run_link.hpp"

namespace {

using namespace corbel;

// What the node program sets.
constexpr std::uint64_t kMaxMessageSize = 131070;

struct bed {
  bed() {
    if (sodium_init() < 0) std::abort();
    types::PrivateKey secret;
    types::PublicKey pub;
    crypto_sign_keypair(pub.data(), secret.data());
    crypto_sign_keypair(neighbour.data(), neighbourSecret.data());
    auto conn = network::PacketConn::NewPacketConn(
        loop.io(), secret,
        {network::WithPeerMaxMessageSize(kMaxMessageSize), [](network::config& c) {
           // Only the input ends a link: no time-out while a slow input is read.
           c.peerTimeout = std::chrono::hours(1);
         }});
    if (!conn) std::abort();
    node = std::move(conn).value();
  }

  actor::Loop loop{1};
  std::shared_ptr<network::PacketConn> node;
  types::PublicKey neighbour{};
  types::PrivateKey neighbourSecret{};
};

bed& theBed() {
  static bed* const b = new bed;  // lives for the whole fuzzing run
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bed& b = theBed();
  auto [ours, theirs] = actor::make_pipe(b.loop.io());
  auto link = network::fuzz::runLink(*b.node, b.neighbour, ours);
  std::promise<void> written;
  theirs->async_write_all(std::span(data, size),
                          [&written](const types::Status&) { written.set_value(); });
  written.get_future().wait();
  theirs->close();  // the end of the input ends the link, if nothing in it did
  const types::Status ended = link.get();
  FUZZ_CHECK(!ended.ok());
  network::trimPools();
  return 0;
}
