// The stream multiplexer of KCP links: streams both ways between two sessions whose bytes arrive
// in odd pieces, flow control, closing, kcptun's frames, refused frames, the keep-alive, and the
// ring that holds a stream's received bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <vector>

#include "src/core/kcp/byte_ring.hpp"
#include "src/core/kcp/mux.hpp"
#include "tests/network/hex.hpp"

namespace ostrelld::core::kcp {
namespace {

using namespace std::chrono_literals;
using Bytes = corbel::types::Bytes;
using corbel::network::test::fromHex;

const auto kStart = mux::clock::time_point{} + 1h;

// Two sessions whose emitted bytes are queued for the other, handed over in pieces of odd sizes.
struct joined {
  Bytes toA, toB;
  mux a{muxSettings{}, [this](auto bytes) { toB.insert(toB.end(), bytes.begin(), bytes.end()); },
        kStart};
  mux b{muxSettings{}, [this](auto bytes) { toA.insert(toA.end(), bytes.begin(), bytes.end()); },
        kStart};

  void deliver() {
    constexpr std::array<std::size_t, 6> kPieces = {1, 3, 7, 5, 1021, 4093};
    for (std::size_t turn = 0; !toA.empty() || !toB.empty(); ++turn) {
      for (auto [queue, to] : {std::pair{&toA, &a}, std::pair{&toB, &b}}) {
        const std::size_t n = std::min(queue->size(), kPieces[turn % kPieces.size()]);
        const Bytes chunk(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(n));
        queue->erase(queue->begin(), queue->begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_TRUE(to->input(chunk, kStart));
      }
    }
  }
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed * 7 + i % 251);
  return out;
}

// Three streams from A, each with its own bytes, read at B with small reads; the writer never goes
// past the window B announces, and B's updates keep it going.
TEST(KcpMux, StreamsCarryTheirBytesWithinTheWindow) {
  joined link;
  std::vector<std::uint32_t> sids;
  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 3; ++i) {
    sids.push_back(link.a.open());
    sent.push_back(pattern(300000 + i * 1000, i));
  }
  EXPECT_EQ(sids, (std::vector<std::uint32_t>{1, 3, 5}));
  link.deliver();
  for (std::uint32_t sid : sids) EXPECT_EQ(link.b.accept(), sid);
  EXPECT_EQ(link.b.accept(), std::nullopt);

  std::vector<std::size_t> written(3, 0);
  std::vector<Bytes> received(3);
  for (int round = 0; round < 10000; ++round) {
    bool more = false;
    for (std::size_t i = 0; i < sids.size(); ++i) {
      const std::size_t allowed = link.a.writable(sids[i]);
      EXPECT_LE(allowed, 262144u);
      written[i] += link.a.write(
          sids[i], std::span(sent[i])
                       .subspan(written[i])
                       .first(std::min<std::size_t>(70000, sent[i].size() - written[i])));
      more = more || written[i] < sent[i].size();
    }
    link.deliver();
    for (std::size_t i = 0; i < sids.size(); ++i) {
      std::array<std::uint8_t, 5000> buffer;
      const std::size_t n = link.b.read(sids[i], buffer);
      received[i].insert(received[i].end(), buffer.begin(), buffer.begin() + n);
      more = more || received[i].size() < sent[i].size();
    }
    link.deliver();
    if (!more) break;
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(link.b.buffered(), 0u);
}

TEST(KcpMux, CloseEndsTheStreamAfterItsBytes) {
  joined link;
  const std::uint32_t sid = link.a.open();
  link.deliver();
  ASSERT_EQ(link.b.accept(), sid);
  EXPECT_EQ(link.a.write(sid, fromHex("010203")), 3u);
  link.a.close(sid);
  link.deliver();
  EXPECT_FALSE(link.b.finished(sid)) << "finished before its bytes were read";
  EXPECT_EQ(link.b.buffered(), 3u);
  std::array<std::uint8_t, 8> buffer;
  EXPECT_EQ(link.b.read(sid, buffer), 3u);
  EXPECT_TRUE(link.b.finished(sid));
  EXPECT_EQ(link.b.writable(sid), 0u);
  EXPECT_EQ(link.a.write(sid, fromHex("04")), 0u) << "wrote to a closed stream";
  link.b.close(sid);
  EXPECT_EQ(link.b.buffered(), 0u);
}

// kcptun-client's frames: it opens stream 3, and its window updates replace the window we
// assumed.
TEST(KcpMux, SpeaksKcptunsFrames) {
  Bytes sent;
  mux session(
      {}, [&sent](auto bytes) { sent.insert(sent.end(), bytes.begin(), bytes.end()); }, kStart);
  ASSERT_TRUE(session.input(fromHex("02 00 0000 03000000  02 03 0000 00000000"), kStart));
  EXPECT_EQ(session.accept(), 3u);
  EXPECT_EQ(session.accept(), std::nullopt) << "a no-op opened a stream";
  EXPECT_EQ(session.writable(3), 262144u);
  Bytes data(300000, 0xab);
  EXPECT_EQ(session.write(3, data), 262144u);
  EXPECT_EQ(session.writable(3), 0u);
  // Consumed 4096 of a window of 65536: still far too much in flight.
  ASSERT_TRUE(session.input(fromHex("02 04 0800 03000000 00100000 00000100"), kStart));
  EXPECT_EQ(session.writable(3), 0u);
  // Consumed all 262144.
  ASSERT_TRUE(session.input(fromHex("02 04 0800 03000000 00000400 00000100"), kStart));
  EXPECT_EQ(session.writable(3), 65536u);

  ASSERT_TRUE(session.input(fromHex("02 02 0400 03000000 61626364"), kStart));
  sent.clear();
  std::array<std::uint8_t, 4> buffer;
  EXPECT_EQ(session.read(3, buffer), 4u);
  EXPECT_EQ(sent, fromHex("02 04 0800 03000000 04000000 00000100")) << "first read's update";
}

TEST(KcpMux, RefusesFramesNoPeerSends) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"version 1", "01 03 0000 00000000"},
      {"unknown command", "02 05 0000 00000000"},
      {"short window update", "02 04 0400 03000000 00100000"},
  };
  for (const auto& c : cases) {
    mux session(
        {}, [](auto) {}, kStart);
    EXPECT_FALSE(session.input(fromHex(c.hex), kStart)) << c.name;
  }
}

TEST(KcpMux, KeepAliveSendsNoOpsUntilThePeerFallsSilent) {
  Bytes sent;
  mux session(
      {}, [&sent](auto bytes) { sent.insert(sent.end(), bytes.begin(), bytes.end()); }, kStart);
  EXPECT_TRUE(session.keepAlive(kStart + 10s));
  EXPECT_EQ(sent, fromHex("02 03 0000 00000000"));
  ASSERT_TRUE(session.input(fromHex("02 03 0000 00000000"), kStart + 25s));
  EXPECT_TRUE(session.keepAlive(kStart + 50s)) << "heard 25 s ago";
  EXPECT_FALSE(session.keepAlive(kStart + 55s)) << "silent for 30 s";
}

// A stream's buffer of received bytes: appends and reads of uneven sizes that wrap around its end
// and make it grow keep the bytes in order; it gives its memory back only when empty and larger
// than asked.
TEST(KcpMux, ReceiveRingKeepsOrderAcrossWrapAndGrowth) {
  struct Step {
    std::size_t append, take;
  };
  const std::vector<Step> steps = {
      {3000, 1000}, {2000, 3000}, {3000, 500},   // wraps within the first 4096 bytes
      {5000, 0},    {1, 6000},    {70000, 100},  // grows while wrapped, twice
      {0, 100000},  {10, 10},
  };
  byteRing ring;
  std::deque<std::uint8_t> model;
  std::uint8_t next = 0;
  for (const auto& [append, take] : steps) {
    Bytes in(append);
    for (auto& b : in) model.push_back(b = next++);
    ring.append(in);
    Bytes out(take);
    const std::size_t n = ring.take(out);
    ASSERT_EQ(n, std::min(take, model.size()));
    EXPECT_TRUE(
        std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), model.begin()));
    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(ring.size(), model.size());
  }
  EXPECT_EQ(ring.size(), 0u);
  const std::size_t grown = ring.capacity();
  ring.trim(grown);
  EXPECT_EQ(ring.capacity(), grown) << "trimmed at the bound";
  ring.append(Bytes{7});
  ring.trim(0);
  EXPECT_EQ(ring.capacity(), grown) << "trimmed while holding bytes";
  Bytes out(1);
  ASSERT_EQ(ring.take(out), 1u);
  ring.trim(grown - 1);
  EXPECT_EQ(ring.capacity(), 0u);
}

}  // namespace
}  // namespace ostrelld::core::kcp
