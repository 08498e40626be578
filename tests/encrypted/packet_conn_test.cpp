// Encrypted datagrams between in-process nodes: handshakes, both directions, the password that
// keeps other networks out, and the refusals and read side of the connection.
#include "corbel/encrypted/packet_conn.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "tools/mesh/mesh.hpp"

namespace corbel::encrypted {
namespace {

using namespace std::chrono_literals;
using ostrelld::mesh::mesh;
using types::Bytes;
using types::Error;

constexpr auto kLimit = 10s;  // for things that do happen; generous for sanitised builds

Bytes payloadOf(std::size_t n, std::uint8_t tag) {
  Bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(tag + i);
  return d;
}

// A line of nodes, linked and agreed on a tree, each with the password `passwords` gives it, and
// every node reading (a node answers handshakes only while it reads).
class line {
 public:
  line(std::size_t n, std::function<std::string(std::size_t)> passwords) {
    mesh::options opts;
    opts.threads = 2;
    opts.time_scale = 20;
    opts.password = std::move(passwords);
    m_ = std::make_unique<mesh>(n, opts);
    std::mt19937_64 rng(1);
    m_->link_all(ostrelld::mesh::make_edges(ostrelld::mesh::topology::line, n, 2, rng));
    EXPECT_TRUE(m_->wait_for_agreement(kLimit));
    m_->start_readers([this](std::size_t dst, const types::PublicKey& from,
                             std::span<const std::uint8_t> payload) {
      std::lock_guard lock(mu_);
      inbox_.push_back({dst, from, Bytes(payload.begin(), payload.end())});
      cv_.notify_all();
    });
  }

  mesh& nodes() { return *m_; }

  // Writes `payload` from a to b until b has read it (the first writes may go while paths and the
  // session are being set up); the datagram read, or nothing within `limit`.
  std::optional<Bytes> deliver(std::size_t a, std::size_t b, const Bytes& payload,
                               std::chrono::nanoseconds limit = kLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    inbox_.clear();
    while (std::chrono::steady_clock::now() < until) {
      lock.unlock();
      EXPECT_TRUE(m_->write(a, m_->key(b), payload));
      lock.lock();
      cv_.wait_for(lock, 20ms);
      for (const auto& r : inbox_) {
        if (r.dst == b && r.from == m_->key(a)) return r.payload;
      }
    }
    return std::nullopt;
  }

 private:
  struct received {
    std::size_t dst;
    types::PublicKey from;
    Bytes payload;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<received> inbox_;
  std::unique_ptr<mesh> m_;  // last: its readers end before the inbox goes
};

TEST(EncryptedPacketConn, DatagramsCrossAHandshakeBothWays) {
  line l(3, [](std::size_t) { return std::string("secret"); });
  for (std::size_t size : {0, 1, 1280, 65000}) {
    const Bytes payload = payloadOf(size, static_cast<std::uint8_t>(size));
    EXPECT_EQ(l.deliver(0, 2, payload), payload) << size;
    EXPECT_EQ(l.deliver(2, 0, payload), payload) << size;
  }
}

TEST(EncryptedPacketConn, DifferentPasswordsNeverCompleteASession) {
  for (const auto& [a, b] : {std::pair<std::string, std::string>{"one", "two"}, {"one", ""}}) {
    line l(2, [a = a, b = b](std::size_t i) { return i == 0 ? a : b; });
    EXPECT_EQ(l.deliver(0, 1, payloadOf(10, 1), 1s), std::nullopt) << a << "/" << b;
    EXPECT_EQ(l.deliver(1, 0, payloadOf(10, 2), 1s), std::nullopt) << a << "/" << b;
  }
}

// A node alone: the refusals of a write and the read side's deadline and close.
class LoneNode : public testing::Test {
 protected:
  LoneNode() {
    crypto_sign_keypair(pub_.data(), priv_.data());
    node_ = PacketConn::NewPacketConnWithPassword(loop_.io(), priv_, Bytes{}).value();
  }
  ~LoneNode() override { loop_.stop(); }

  actor::Loop loop_{2};
  edPub pub_{};
  edPriv priv_{};
  std::shared_ptr<PacketConn> node_;
};

TEST_F(LoneNode, WritesAreCheckedBeforeTheyAreTaken) {
  const Bytes key(32, 1);
  struct write {
    std::size_t size;
    Bytes address;
    std::optional<Error> refused;
  };
  const std::size_t mtu = node_->MTU();
  EXPECT_EQ(mtu, node_->routing().MTU() - 79);
  for (const write& w :
       {write{mtu, key, std::nullopt}, write{mtu + 1, key, Error::ErrOversizedMessage},
        write{1, Bytes(31, 1), Error::ErrBadAddress},
        write{1, Bytes(33, 1), Error::ErrBadAddress}}) {
    auto written = node_->WriteTo(Bytes(w.size, 7), w.address);
    if (w.refused) {
      EXPECT_TRUE(!written && written.error().is(*w.refused)) << w.size;
    } else {
      EXPECT_EQ(written.value(), w.size);
    }
  }
}

TEST_F(LoneNode, AReadRunsIntoTheDeadlineAndTheCloseAndThenWritesFail) {
  std::array<std::uint8_t, 16> buf;
  node_->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  auto timedOut = node_->ReadFrom(buf);
  EXPECT_TRUE(!timedOut && timedOut.error().is(Error::ErrTimeout));
  node_->SetReadDeadline(std::nullopt);
  auto blocked = std::async(std::launch::async, [&] { return node_->ReadFrom(buf); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);  // waits again
  ASSERT_TRUE(node_->Close());
  auto closed = blocked.get();
  EXPECT_TRUE(!closed && closed.error().is(Error::ErrClosed));
  auto write = node_->WriteTo(Bytes{1}, Bytes(32, 1));
  EXPECT_TRUE(!write && write.error().is(Error::ErrClosed));
}

}  // namespace
}  // namespace corbel::encrypted
