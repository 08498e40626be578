// The KCP engine: byte streams both ways over a simulated path that loses, reorders and duplicates
// datagrams, with a slow reader closing the window; the wire bytes kcptun sends and expects; and
// malformed datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "src/core/kcp/engine.hpp"
#include "tests/network/hex.hpp"

namespace ostrelld::core::kcp {
namespace {

using Bytes = corbel::types::Bytes;
using corbel::network::test::fromHex;

// Spare bytes the engine leaves before and after each datagram it hands out. The length it reports
// does not include them, so the receiver of the callback skips the headroom itself.
constexpr std::size_t kHeadroom = 20;
constexpr std::size_t kTailroom = 16;

struct path {
  double loss = 0;
  double duplicate = 0;
  std::uint32_t delay = 5;   // ms
  std::uint32_t jitter = 0;  // ms of extra delay, which reorders
};

// Two engines joined by a simulated path, driven on a simulated clock in 1 ms steps.
class simulatedLink {
 public:
  // A fixed seed makes losses, copies and delays repeat exactly from run to run. The callbacks
  // capture `this`, so a link must stay where it was built.
  simulatedLink(path p, std::uint32_t seed) : path_(p), random_(seed) {
    for (int side = 0; side < 2; ++side) {
      ends_[side].kcp = std::make_unique<engine>(
          0x1234, engineSettings{}, kHeadroom, kTailroom,
          [this, side](std::span<std::uint8_t> datagram, std::size_t length) {
            const auto bytes = datagram.subspan(kHeadroom, length);
            // Copies the bytes, because delivery happens on a later simulated millisecond, after
            // the callback has returned.
            transmit(1 - side, Bytes(bytes.begin(), bytes.end()));
          });
    }
  }

  // Sends `bytes[side]` from each side and reads at each side every `readEvery` ms; true once
  // both arrived whole and the link went quiet (nothing in flight, no timer wanted) within `limit`
  // ms.
  bool run(const std::array<Bytes, 2>& bytes, std::uint32_t readEvery, std::uint32_t limit) {
    for (; now_ < limit; ++now_) {
      // Looking only at the front relies on the queue being sorted. Replies sent while this loop
      // runs are appended unsorted, but with the 5 ms delay they fall due later and do no harm
      // until the sort below.
      while (!inFlight_.empty() && inFlight_.front().at <= now_) {
        auto d = std::move(inFlight_.front());
        inFlight_.pop_front();
        end& to = ends_[d.to];
        EXPECT_TRUE(to.kcp->input(d.bytes, now_));
        to.kcp->flush(now_);
      }
      bool done = true;
      for (int side = 0; side < 2; ++side) {
        end& e = ends_[side];
        const Bytes& out = bytes[side];
        // Feeds at most 7000 bytes per step and holds back once waiting() reaches 256, so the
        // sender's backlog stays bounded while the window is shut.
        if (e.sent < out.size() && e.kcp->waiting() < 256) {
          const std::size_t take = std::min<std::size_t>(out.size() - e.sent, 7000);
          e.kcp->send(std::span(out).subspan(e.sent, take));
          e.sent += take;
          e.kcp->flush(now_);
        }
        // With readEvery at 97 the reader drains everything at 97, 194 and so on. In between, data
        // piles up unread, which closes the window.
        if (now_ % readEvery == 0) {
          std::array<std::uint8_t, 4096> buffer;
          while (const std::size_t n = e.kcp->recv(buffer)) {
            e.received.insert(e.received.end(), buffer.begin(), buffer.begin() + n);
          }
        }
        const auto due = e.kcp->check(now_);
        if (due && *due <= now_) e.kcp->flush(now_);
        // Compares only sizes; the test checks the contents. The timer is asked for again because
        // the flush just above may have changed it.
        done = done && ends_[1 - side].received.size() == out.size() && !e.kcp->check(now_);
      }
      sortInFlight();
      if (done && inFlight_.empty()) return true;
    }
    return false;
  }

  const Bytes& received(int side) const { return ends_[side].received; }

 private:
  struct datagram {
    std::uint32_t at;
    int to;
    Bytes bytes;
  };
  struct end {
    std::unique_ptr<engine> kcp;
    std::size_t sent = 0;
    Bytes received;
  };

  void transmit(int to, Bytes bytes) {
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(random_) < path_.loss) return;
    const int copies = chance(random_) < path_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      // Each copy draws its own delay: jitter 20 adds 0 to 19 ms, so arrival is 5 to 24 ms after
      // sending and a duplicate may overtake its twin. Zero jitter is handled apart to avoid a
      // modulo by zero.
      const std::uint32_t extra = path_.jitter ? random_() % path_.jitter : 0;
      inFlight_.push_back({now_ + path_.delay + extra, to, bytes});
    }
  }
  void sortInFlight() {
    // A stable sort keeps datagrams due at the same time in sending order, so a path without
    // jitter does not reorder.
    std::stable_sort(inFlight_.begin(), inFlight_.end(),
                     [](const datagram& a, const datagram& b) { return a.at < b.at; });
  }

  const path path_;
  std::mt19937 random_;
  std::array<end, 2> ends_;
  std::deque<datagram> inFlight_;
  std::uint32_t now_ = 1;
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so a lost or shifted block
  // shows. For seed 1 and i = 7 the sum is 1 + 917 + 1 = 919, stored as 151.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 131 + i / 7);
  return out;
}

TEST(KcpEngine, CarriesStreamsBothWaysOverABadPath) {
  struct Case {
    const char* name;
    path p;
    std::uint32_t readEvery;
  };
  const std::vector<Case> cases = {
      {"clean", {}, 1},
      {"5% loss", {.loss = 0.05}, 1},
      {"30% loss, reordered, duplicated", {.loss = 0.3, .duplicate = 0.1, .jitter = 20}, 1},
      {"slow reader closes the window", {.loss = 0.02}, 97},
  };
  const std::array<Bytes, 2> bytes = {pattern(1 << 20, 1), pattern(300000, 2)};
  for (const auto& c : cases) {
    simulatedLink link(c.p, 7);
    // The limit is simulated time, two minutes in 1 ms steps, and not time the test really waits.
    ASSERT_TRUE(link.run(bytes, c.readEvery, 120000)) << c.name;
    EXPECT_EQ(link.received(1), bytes[0]) << c.name;
    EXPECT_EQ(link.received(0), bytes[1]) << c.name;
  }
}

// kcptun's first datagram of a session (a data segment carrying a stream-open frame) is taken,
// and answered at once with the acknowledgement kcptun expects.
TEST(KcpEngine, SpeaksKcptunsSegments) {
  std::vector<Bytes> sent;
  engine kcp(0xd57c1796, engineSettings{}, 0, 0,
             [&sent](std::span<std::uint8_t> datagram, std::size_t length) {
               sent.emplace_back(datagram.begin(), datagram.begin() + length);
             });
  // Fields are little-endian: 96177cd5 is conversation 0xd57c1796, 51 a data segment, 0002 a
  // window of 512, a90f0000 the sender's timestamp, then sequence 0, next expected 0 and length 8.
  const Bytes push = fromHex(
      "96177cd5 51 00 0002 a90f0000 00000000 00000000 08000000"
      "02 00 0000 03000000");
  EXPECT_TRUE(kcp.input(push, 5000));
  ASSERT_EQ(sent.size(), 1u);
  // The acknowledgement (52) leaves from input() itself, with no flush. It echoes the timestamp
  // and sequence number and expects sequence 1 next. Its window is 0x01ff = 511, as the segment
  // received is still unread.
  EXPECT_EQ(sent[0], fromHex("96177cd5 52 00 ff01 a90f0000 00000000 01000000 00000000"));
  std::array<std::uint8_t, 16> buffer{};
  ASSERT_EQ(kcp.recv(buffer), 8u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), fromHex("02 00 0000 03000000"));

  kcp.send(fromHex("02 02 0300 03000000 616263"));
  kcp.flush(5010);
  ASSERT_EQ(sent.size(), 2u);
  // The read has reopened the window to 512. The timestamp 0x1392 is 5010, the time given to
  // flush, and 0x0b is the 11 payload bytes.
  EXPECT_EQ(sent[1], fromHex("96177cd5 51 00 0002 92130000 00000000 01000000 0b000000"
                             "02 02 0300 03000000 616263"));
}

TEST(KcpEngine, RefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    const char* hex;
  };
  // Each case breaks one rule: a conversation number off by one byte, command 55, two bytes
  // declared with one present, and 8 bytes where a header takes 24.
  const std::vector<Case> cases = {
      {"another conversation", "96177cd6 51 00 0002 00000000 00000000 00000000 01000000 aa"},
      {"unknown command", "96177cd5 55 00 0002 00000000 00000000 00000000 01000000 aa"},
      {"length past the end", "96177cd5 51 00 0002 00000000 00000000 00000000 02000000 aa"},
      {"shorter than a header", "96177cd5 51 00 0002"},
  };
  for (const auto& c : cases) {
    engine kcp(0xd57c1796, engineSettings{}, 0, 0, [](std::span<std::uint8_t>, std::size_t) {});
    EXPECT_FALSE(kcp.input(fromHex(c.hex), 1)) << c.name;
    // A refused datagram must leave nothing behind for the reader.
    EXPECT_EQ(kcp.readable(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace ostrelld::core::kcp
