// What the TUN adapter's tests share, on every platform: a node core behind the IPv6 packet
// adapter, keys and their addresses, and UDP packets between them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/address/address.hpp"
#include "src/ipv6rwc/ipv6rwc.hpp"
#include "src/ipv6rwc/node_conn.hpp"
#include "src/tun/tun_adapter.hpp"
#include "tests/support/log_capture.hpp"

namespace ostrelld::tun {

using address::Address;
using corbel::types::Error;
using corbel::types::Result;
using corbel::types::Status;
using Bytes = std::vector<std::uint8_t>;
using Key = corbel::types::PublicKey;
using namespace std::chrono_literals;

constexpr const char* kName = "ostrell0";
constexpr std::uint8_t kUDP = 17;

// A node core that hands out queued datagrams (blocking until one is queued or it is closed) and
// records what is written to it.
class FakeNode final : public ipv6rwc::NodeConn {
 public:
  struct Write {
    Bytes datagram;
    Key to;
  };

  explicit FakeNode(const Key& self, std::uint64_t mtu = 65535) : self_(self), mtu_(mtu) {}

  Key PublicKey() const override { return self_; }

  Result<ipv6rwc::readResult> ReadFrom(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return closed_ || !incoming_.empty(); });
    if (incoming_.empty()) return Error::ErrClosed;
    auto [datagram, from] = std::move(incoming_.front());
    incoming_.pop_front();
    changed_.notify_all();
    const std::size_t n = std::min(datagram.size(), buffer.size());
    std::copy_n(datagram.begin(), n, buffer.begin());
    return ipv6rwc::readResult{.n = n, .from = from};
  }

  Result<std::size_t> WriteTo(std::span<const std::uint8_t> datagram, const Key& to) override {
    std::lock_guard lock(mu_);
    writes_.push_back({Bytes(datagram.begin(), datagram.end()), to});
    changed_.notify_all();
    return datagram.size();
  }

  void SendLookup(const Key&) override {}
  std::uint64_t MTU() const override { return mtu_; }
  void SetPathNotify(PathNotify hook) override { hook_ = std::move(hook); }
  Status ClosePacketConn() override {
    close();
    return {};
  }
  void Stop() override {}

  // As if the routing layer had found a path to `key`.
  void notify(const Key& key) { hook_(key); }

  void queue(Bytes datagram, const Key& from) {
    std::lock_guard lock(mu_);
    incoming_.emplace_back(std::move(datagram), from);
    changed_.notify_all();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits until every queued datagram was read.
  bool drained(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return incoming_.empty(); });
  }

  // Waits for a written datagram that `match` accepts.
  std::optional<Write> written(const std::function<bool(const Write&)>& match) {
    std::unique_lock lock(mu_);
    std::optional<Write> found;
    changed_.wait_for(lock, 5s, [&] {
      auto it = std::find_if(writes_.begin(), writes_.end(), match);
      if (it != writes_.end()) found = *it;
      return found.has_value();
    });
    return found;
  }

 private:
  const Key self_;
  const std::uint64_t mtu_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::pair<Bytes, Key>> incoming_;
  std::vector<Write> writes_;
  bool closed_ = false;
  PathNotify hook_;
};

inline Key keyOf(std::uint8_t seed) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 37 * i);
  return key;
}

inline Address addrOf(const Key& key) {
  return address::AddrForKey(key).value();
}

// An IPv6 packet carrying a UDP datagram, with the checksum IPv6 requires.
inline Bytes udpPacket(const Address& src, const Address& dst, std::uint16_t srcPort,
                       std::uint16_t dstPort, std::string_view payload) {
  const std::size_t udpLength = 8 + payload.size();
  Bytes p(40 + udpLength, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(udpLength >> 8);
  p[5] = static_cast<std::uint8_t>(udpLength);
  p[6] = kUDP;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p[40] = static_cast<std::uint8_t>(srcPort >> 8);
  p[41] = static_cast<std::uint8_t>(srcPort);
  p[42] = static_cast<std::uint8_t>(dstPort >> 8);
  p[43] = static_cast<std::uint8_t>(dstPort);
  p[44] = p[4];
  p[45] = p[5];
  std::copy(payload.begin(), payload.end(), p.begin() + 48);

  std::uint32_t sum = static_cast<std::uint32_t>(udpLength) + kUDP;
  for (std::size_t i = 8; i < p.size(); i += 2) {
    sum += static_cast<std::uint32_t>(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum == 0 ? 0xffff : ~sum);
  p[46] = static_cast<std::uint8_t>(check >> 8);
  p[47] = static_cast<std::uint8_t>(check);
  return p;
}

// Declared after the adapter, so that the node closes first even when a test ends early: the
// adapter's loop that reads the node ends only then.
struct closeNodeFirst {
  FakeNode& node;
  ~closeNodeFirst() { node.close(); }
};

// The adapter's behaviour on every platform, over two nodes' keys and addresses and a log to read
// back. Each platform's tests say how the adapter starts there and what the interface shows.
class AdapterTest : public ::testing::Test {
 protected:
  virtual Result<std::unique_ptr<TunAdapter>> start(ipv6rwc::ReadWriteCloser& rwc,
                                                    corbel::types::Logger& log, bool disabled) = 0;
  // The MTU the system gives the interface; 0 when it cannot be read.
  virtual std::uint32_t interfaceMTU() = 0;
  virtual bool interfaceExists() = 0;

  // IPv6 needs 1280; what the node core carries bounds the rest.
  void interfaceMtuFollowsTheNodeWithinWhatIPv6Needs() {
    struct Case {
      std::uint64_t nodeMTU;
      std::uint32_t interfaceMTU;
      bool warned;
    };
    for (const Case c : {Case{1000, 1280, true}, Case{9000, 9000, false}}) {
      SCOPED_TRACE(c.nodeMTU);
      ostrelld::testing::LogCapture lines;
      FakeNode node(self, c.nodeMTU);
      ipv6rwc::ReadWriteCloser rwc(node);
      auto started = start(rwc, lines.log(), false);
      ASSERT_TRUE(started) << started.error().message();
      auto tun = std::move(*started);
      closeNodeFirst closing{node};
      EXPECT_EQ(interfaceMTU(), c.interfaceMTU);
      EXPECT_EQ(rwc.MTU(), c.interfaceMTU);
      const auto all = lines.lines();
      const std::string warning =
          "Warning: Interface MTU 65535 automatically adjusted to 1280 (supported range is "
          "1280-65535)";
      EXPECT_EQ(std::count(all.begin(), all.end(), warning), c.warned ? 1 : 0);
      EXPECT_EQ(all.size(), c.warned ? 4u : 3u);
      EXPECT_TRUE(tun->Stop());
    }
  }

  void disabledCreatesNothingAndDropsWhatArrives() {
    FakeNode node(self);
    ipv6rwc::ReadWriteCloser rwc(node);
    auto started = start(rwc, log.log(), true);
    ASSERT_TRUE(started) << started.error().message();
    auto tun = std::move(*started);
    closeNodeFirst closing{node};
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Not starting TUN"});
    EXPECT_FALSE(interfaceExists());
    EXPECT_EQ(tun->Name(), "");
    for (std::uint16_t port = 1; port <= 3; ++port) {
      node.queue(udpPacket(peerAddr, selfAddr, port, 7000, "dropped"), peer);
    }
    EXPECT_TRUE(node.drained());
    EXPECT_TRUE(tun->Stop());
    node.close();
    tun.reset();
    EXPECT_EQ(log.lines().size(), 1u);
  }

  const Key self = keyOf(1);
  const Key peer = keyOf(2);
  const Address selfAddr = addrOf(self);
  const Address peerAddr = addrOf(peer);
  ostrelld::testing::LogCapture log;
};

}  // namespace ostrelld::tun
