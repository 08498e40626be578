#include "src/ipv6rwc/ipv6rwc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "src/ipv6rwc/icmpv6.hpp"

namespace ostrelld::ipv6rwc {
namespace {

using address::Address;
using corbel::types::Error;
using corbel::types::PublicKey;
using corbel::types::Result;
using corbel::types::Status;
using Bytes = std::vector<std::uint8_t>;
// Inside FakeNode, PublicKey names the member function.
using Key = corbel::types::PublicKey;
using namespace std::chrono_literals;

// A node core that replays queued datagrams (then reports ErrClosed) and records what the adapter
// asks of it.
class FakeNode : public NodeConn {
 public:
  // Holds its own copy of the bytes, because the span passed to WriteTo belongs to the caller and
  // may be reused after the call.
  struct Write {
    Bytes datagram;
    Key to;
  };

  // The default MTU of 65535 leaves room for SetMTU in tests that are not about the core's limit.
  explicit FakeNode(const Key& self, std::uint64_t mtu = 65535) : self_(self), mtu_(mtu) {}

  Key PublicKey() const override { return self_; }

  // Hands out one queued datagram per call in the order queued. The buffer size is recorded before
  // the queue is checked, so a read that fails with ErrClosed still counts as a request.
  Result<readResult> ReadFrom(std::span<std::uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    requested_.push_back(buffer.size());
    if (incoming_.empty()) return Error::ErrClosed;
    // Moves the entry into locals before pop_front, which destroys the element at the front of the
    // queue.
    auto [datagram, from] = std::move(incoming_.front());
    incoming_.pop_front();
    // A datagram longer than the buffer loses its tail: 100 bytes into a 60-byte buffer give n =
    // 60.
    const std::size_t n = std::min(datagram.size(), buffer.size());
    std::copy_n(datagram.begin(), n, buffer.begin());
    return readResult{.n = n, .from = from};
  }

  Result<std::size_t> WriteTo(std::span<const std::uint8_t> datagram, const Key& to) override {
    std::lock_guard lock(mu_);
    writes_.push_back({Bytes(datagram.begin(), datagram.end()), to});
    return datagram.size();
  }

  // Counts the hand-over, then lets the base class pass the datagrams on, so they end up in
  // writes_ like single writes. The inner scope releases mu_ first: WriteTo locks it again, and a
  // std::mutex must not be locked twice by one thread.
  void WriteBatch(std::span<const outgoing> batch) override {
    {
      std::lock_guard lock(mu_);
      ++batches_;
    }
    NodeConn::WriteBatch(batch);
  }

  void SendLookup(const Key& partialKey) override {
    std::lock_guard lock(mu_);
    lookups_.push_back(partialKey);
  }

  std::uint64_t MTU() const override { return mtu_; }

  void SetPathNotify(PathNotify hook) override { hook_ = std::move(hook); }

  // Close and stop are logged in the same list, so a test can check their order and not just that
  // both happened.
  Status ClosePacketConn() override {
    calls_.push_back("close");
    return closeStatus;
  }
  void Stop() override { calls_.push_back("stop"); }

  void queue(Bytes datagram, const Key& from) {
    std::lock_guard lock(mu_);
    incoming_.emplace_back(std::move(datagram), from);
  }
  // Runs the hook on the calling thread and without mu_. The hook may send a waiting packet
  // through WriteTo, which takes mu_ itself, so holding the lock here would deadlock. An adapter
  // must have installed its hook first, as calling an empty std::function throws.
  void notify(const Key& key) { hook_(key); }

  // Returns a copy made under the lock, so a result taken earlier does not change with later
  // writes; tests fetch it again after each new step.
  std::vector<Write> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<Key> lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  std::vector<std::size_t> requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  const std::vector<std::string>& calls() const { return calls_; }
  std::size_t batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  PathNotify& hook() { return hook_; }

  // What ClosePacketConn returns; a test that wants a failing close sets it before calling Close.
  Status closeStatus;

 private:
  const Key self_;
  const std::uint64_t mtu_;
  std::mutex mu_;
  std::deque<std::pair<Bytes, Key>> incoming_;
  std::vector<Write> writes_;
  std::vector<Key> lookups_;
  std::vector<std::size_t> requested_;
  std::vector<std::string> calls_;
  std::size_t batches_ = 0;
  PathNotify hook_;
};

// The same core with a loop, as the node's own: a read completes there with the datagrams waiting
// (at least one), and a batch of writes comes from an actor's closure.
class LoopNode final : public FakeNode, public LoopConn {
 public:
  LoopNode(const Key& self, boost::asio::io_context& io) : FakeNode(self), io_(io) {}

  LoopConn* OnLoop() override { return this; }
  boost::asio::io_context& io() override { return io_; }

  void AsyncReadBatch(std::span<const std::span<std::uint8_t>> buffers,
                      std::span<readResult> results, batchDone done) override {
    boost::asio::post(io_, [this, buffers, results, done = std::move(done)]() mutable {
      std::size_t n = 0;
      for (; n < std::min(buffers.size(), results.size()); ++n) {
        auto got = ReadFrom(buffers[n]);
        if (!got) {
          if (n == 0) return done(std::move(got).error());
          break;
        }
        results[n] = *got;
      }
      done(n);
    });
  }

  void AsyncWriteBatch(corbel::actor::Actor&, std::span<const LoopConn::outgoing> batch) override {
    WriteBatch(batch);
  }

 private:
  boost::asio::io_context& io_;
};

// Time that moves only when told.
struct ManualClock {
  Clock::time_point t{};
  // The lambda captures this, so the clock must stay in place and outlive the adapter that got the
  // config. Moving t forward is then seen by that adapter at its next look at the time.
  Config config(Clock::duration expiry = 120s) {
    return Config{.expiry = expiry, .now = [this] { return t; }};
  }
};

// Fills the key with a byte pattern that wraps at 256: seed 2 gives 2, 39, 76 and so on. The first
// byte is the seed itself, so different seeds give different keys, and the same seed gives the
// same key in any test.
PublicKey keyOf(std::uint8_t seed) {
  PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 37 * i);
  return key;
}

// Unwraps the result without a check, so it is meant for keys that have an address.
Address addrOf(const PublicKey& key) {
  return address::AddrForKey(key).value();
}

// Puts the leading bytes first, the last byte at index 15 and zeros between: {0x60, 0x00} with 2
// is 6000::2. At most 16 leading bytes fit.
Address literal(std::initializer_list<std::uint8_t> leading, std::uint8_t last) {
  Address a{};
  std::copy(leading.begin(), leading.end(), a.begin());
  a[15] = last;
  return a;
}

// An IPv6 packet of `size` bytes (at least 40) whose payload bytes count up from `mark`.
Bytes packet(const Address& src, const Address& dst, std::size_t size, std::uint8_t mark = 0) {
  Bytes p(size);
  p[0] = 0x60;
  // The payload length goes high byte first and leaves out the 40-byte header: a 1400-byte packet
  // has 1360, stored as 0x05 0x50.
  p[4] = static_cast<std::uint8_t>((size - 40) >> 8);
  p[5] = static_cast<std::uint8_t>(size - 40);
  p[6] = 59;  // no next header
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  for (std::size_t i = 40; i < size; ++i) p[i] = static_cast<std::uint8_t>(mark + i);
  return p;
}

// Reads two bytes in network order, so 0x05 0x50 gives 1360. The byte at + 1 must exist.
std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The receiver's check of RFC 4443: the one's complement sum over the pseudo-header and the whole
// message, checksum included, is all ones.
std::uint16_t receiverSum(const Bytes& ipv6Packet) {
  // 32 bits are enough to collect the carries: even 65535 bytes make 32768 words of at most
  // 0xffff, which stays below 2^32. They are folded back into the low 16 bits at the end, so
  // 0x1fffe becomes 0xffff.
  std::uint32_t sum = 0;
  auto add = [&sum](std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      // An odd last byte counts as the high half of a word whose low half is zero.
      const unsigned lo = i + 1 < bytes.size() ? bytes[i + 1] : 0;
      sum += static_cast<std::uint32_t>(bytes[i] << 8 | lo);
    }
  };
  const std::span<const std::uint8_t> all(ipv6Packet);
  add(all.subspan(8, 32));  // source and destination
  const auto length = static_cast<std::uint32_t>(ipv6Packet.size() - 40);
  // The pseudo-header carries the message length as a 32-bit number, so both halves are added as
  // 16-bit words.
  sum += (length >> 16) + (length & 0xffff);
  // The next header value of ICMPv6, also part of the pseudo-header.
  sum += 58;
  add(all.subspan(40));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Members are built in the order declared and destroyed in reverse. The adapter therefore comes
// last: it needs the node and the clock when it is built and until it is gone. The addresses
// likewise follow the keys they are derived from.
class Ipv6RwcTest : public ::testing::Test {
 protected:
  const PublicKey self = keyOf(1);
  const PublicKey peer = keyOf(2);
  const Address selfAddr = addrOf(self);
  const Address peerAddr = addrOf(peer);
  FakeNode node{self};
  ManualClock clock;
  ReadWriteCloser rwc{node, clock.config()};

  // Reads one packet for the host; empty when the core ran out (everything was dropped).
  Bytes read(std::size_t bufferSize = 65535) {
    Bytes buf(bufferSize);
    auto n = rwc.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(Error::ErrClosed)) << n.error().message();
      return {};
    }
    buf.resize(*n);
    return buf;
  }
  // The full size is expected even when the packet is only kept back for a lookup, so success here
  // does not mean that the core has it; tests check node.writes() for that.
  void write(const Bytes& p) {
    auto n = rwc.Write(p);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, p.size());
  }
};

// Checks run in the order empty, version, length, source, destination, and the first failure
// decides the message. Some cases break two rules at once to pin this down: three bytes starting
// with 0x45 are reported for their version, not their length.
TEST_F(Ipv6RwcTest, WriteRefusesMalformedPacketsInOrder) {
  const Address other = literal({0x60, 0x00}, 2);  // 6000::2, not this node
  const Address bad61 = literal({0x61, 0x00}, 1);  // in 6000::/7, but not an overlay address
  const Address linkLocal = literal({0xfe, 0x80}, 1);
  ASSERT_NE(selfAddr, other);
  const Bytes header = packet(selfAddr, peerAddr, 40);
  Bytes v4 = header;
  v4[0] = 0x45;
  struct Case {
    const char* name;
    Bytes p;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "empty packet"},
      {"version 4", v4, "not an IPv6 packet"},
      {"version before length", Bytes{0x45, 0, 0}, "not an IPv6 packet"},
      {"39 bytes", Bytes(header.begin(), header.end() - 1), "undersized IPv6 packet, length: 39"},
      {"one byte", Bytes{0x60}, "undersized IPv6 packet, length: 1"},
      {"source before destination", packet(other, bad61, 40), "incorrect source address: 6000::2"},
      {"destination 61", packet(selfAddr, bad61, 60), "invalid destination address: 6100::1"},
      {"destination outside", packet(selfAddr, linkLocal, 60),
       "invalid destination address: fe80::1"},
  };
  for (const Case& c : cases) {
    auto n = rwc.Write(c.p);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().message(), c.error) << c.name;
  }
  // A refused packet leaves no trace: it is neither sent nor kept, and starts no lookup.
  EXPECT_TRUE(node.writes().empty());
  EXPECT_TRUE(node.lookups().empty());
}

TEST_F(Ipv6RwcTest, WriteToKnownKeyGoesStraightThere) {
  EXPECT_EQ(rwc.Address(), selfAddr);
  node.notify(peer);
  Bytes p = packet(selfAddr, peerAddr, 100, 7);
  p[0] = 0x6a;  // traffic class bits do not matter
  write(p);
  const auto writes = node.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].datagram, p);
  EXPECT_EQ(writes[0].to, peer);
  EXPECT_TRUE(node.lookups().empty());
}

// A batch from the host: refused packets are reported one by one, the ones to known keys go to the
// core in one hand-over, and one to an unknown address waits for its lookup.
TEST_F(Ipv6RwcTest, WriteBatchSendsKnownKeysTogetherAndReportsRefusals) {
  node.notify(peer);
  const Address unknown = addrOf(keyOf(9));
  Bytes v4 = packet(selfAddr, peerAddr, 50);
  v4[0] = 0x45;
  const Bytes toPeer1 = packet(selfAddr, peerAddr, 60, 1),
              toPeer2 = packet(selfAddr, peerAddr, 70, 2),
              toUnknown = packet(selfAddr, unknown, 80, 3);
  // The spans only point at the packets, which must live until WriteBatch returns. The two packets
  // for the known peer enclose the refused and the waiting one, which shows that neither ends the
  // batch or changes the order of the rest.
  const std::vector<std::span<const std::uint8_t>> batch{toPeer1, v4, toUnknown, toPeer2};
  std::vector<std::string> refused;
  rwc.WriteBatch(batch, [&](const corbel::types::Failure& f) { refused.push_back(f.message()); });
  EXPECT_EQ(refused, std::vector<std::string>{"not an IPv6 packet"});
  EXPECT_EQ(node.batches(), 1u);
  const auto writes = node.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].datagram, toPeer1);
  EXPECT_EQ(writes[1].datagram, toPeer2);
  // The lookup uses the key derived from the address alone, which need not equal the peer's real
  // key.
  EXPECT_EQ(node.lookups(), std::vector<PublicKey>{address::GetKey(unknown)});
}

// The key of an address becomes known by a path notification or by a packet from it.
TEST_F(Ipv6RwcTest, OnlyTheLatestPacketWaitsForItsKey) {
  for (const bool byPacket : {false, true}) {
    SCOPED_TRACE(byPacket ? "learnt from a packet" : "learnt from a path");
    const PublicKey key = keyOf(byPacket ? 3 : 4);
    const Address dst = addrOf(key);
    // A fresh core and adapter for each round, so nothing learnt in the first carries over to the
    // second.
    FakeNode core(self);
    ReadWriteCloser adapter(core);
    const Bytes first = packet(selfAddr, dst, 80, 1);
    const Bytes second = packet(selfAddr, dst, 90, 2);
    Bytes scribbled = second;
    ASSERT_TRUE(adapter.Write(first));
    ASSERT_TRUE(adapter.Write(scribbled));
    std::fill(scribbled.begin() + 40, scribbled.end(), 0xee);  // the adapter kept its own copy
    // Each write to an unknown address asks again, though only one packet is kept: two writes, two
    // lookups.
    EXPECT_EQ(core.lookups(), std::vector<PublicKey>(2, address::GetKey(dst)));
    EXPECT_TRUE(core.writes().empty());

    // Both ways must release the waiting packet before the call returns. In the packet case,
    // reading is enough: the source address of the datagram is tied to the key the core reports as
    // its sender.
    if (byPacket) {
      const Bytes incoming = packet(dst, selfAddr, 60);
      core.queue(incoming, key);
      Bytes buf(65535);
      auto n = adapter.Read(buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, incoming.size());
    } else {
      core.notify(key);
    }
    auto writes = core.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].datagram, second);
    EXPECT_EQ(writes[0].to, key);

    // Now known: no more waiting, no more lookups.
    const Bytes third = packet(selfAddr, dst, 70, 3);
    ASSERT_TRUE(adapter.Write(third));
    writes = core.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].datagram, third);
    EXPECT_EQ(core.lookups().size(), 2u);
  }
}

TEST_F(Ipv6RwcTest, ReadDropsWhatTheHostMustNotSee) {
  const Address elsewhere = addrOf(keyOf(9));
  Bytes v4 = packet(peerAddr, selfAddr, 60);
  v4[0] = 0x45;
  const Bytes full = packet(peerAddr, selfAddr, 60);
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"version 4", v4},
      {"39 bytes", Bytes(full.begin(), full.begin() + 39)},
      {"to another node", packet(peerAddr, elsewhere, 60)},
      {"source of another key", packet(elsewhere, selfAddr, 60)},
      // Its reply would claim another node's address as source.
      {"oversized, to another node", packet(peerAddr, elsewhere, 1400)},
      // Its reply would go to a node that never sent it.
      {"oversized, source of another key", packet(elsewhere, selfAddr, 1400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode core(self);
    ReadWriteCloser adapter(core);
    const Bytes good = packet(peerAddr, selfAddr, 48, 5);
    core.queue(c.datagram, peer);
    core.queue(good, peer);
    Bytes buf(65535);
    auto n = adapter.Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    buf.resize(*n);
    EXPECT_EQ(buf, good);
    EXPECT_TRUE(core.writes().empty());
    EXPECT_TRUE(core.lookups().empty());
  }
}

TEST_F(Ipv6RwcTest, ReadReturnsTheCoresError) {
  Bytes buf(100);
  auto n = rwc.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(Error::ErrClosed));
}

TEST_F(Ipv6RwcTest, OversizedDatagramIsAnsweredWithPacketTooBig) {
  // The sender's key comes with the datagram: the reply goes out at once, with no lookup.
  const Bytes big = packet(peerAddr, selfAddr, 1281, 3);
  node.queue(big, peer);
  EXPECT_TRUE(read().empty());  // not delivered

  const auto writes = node.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].to, peer);
  EXPECT_TRUE(node.lookups().empty());
  const Bytes& reply = writes[0].datagram;
  ASSERT_EQ(reply.size(), 40u + 8u + 512u);
  EXPECT_EQ(reply[0], 0x60);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(be16(reply, 2), 0);
  EXPECT_EQ(be16(reply, 4), 8 + 512);
  EXPECT_EQ(reply[6], 58);
  EXPECT_EQ(reply[7], 255);
  EXPECT_TRUE(std::equal(selfAddr.begin(), selfAddr.end(), reply.begin() + 8));
  EXPECT_TRUE(std::equal(peerAddr.begin(), peerAddr.end(), reply.begin() + 24));
  EXPECT_EQ(reply[40], 2);  // packet too big
  EXPECT_EQ(reply[41], 0);
  EXPECT_EQ(receiverSum(reply), 0xffff);
  EXPECT_EQ(Bytes(reply.begin() + 44, reply.begin() + 48), (Bytes{0, 0, 0x05, 0x00}));  // 1280
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 512, reply.begin() + 48));
}

TEST_F(Ipv6RwcTest, MtuBoundary) {
  struct Case {
    std::uint64_t mtu;
    std::size_t size;
    bool delivered;
  };
  // A packet of exactly the MTU passes and one byte more does not. The 9000 cases show that the
  // limit follows SetMTU and not the initial value.
  for (const Case c : {Case{1280, 1280, true}, Case{1280, 1281, false}, Case{9000, 9000, true},
                       Case{9000, 9001, false}}) {
    SCOPED_TRACE(std::to_string(c.mtu) + " " + std::to_string(c.size));
    FakeNode core(self);
    ReadWriteCloser adapter(core);
    core.notify(peer);
    adapter.SetMTU(c.mtu);
    core.queue(packet(peerAddr, selfAddr, c.size), peer);
    Bytes buf(65535);
    auto n = adapter.Read(buf);
    // A refused packet was the only one queued, so the same Read goes on to the core's ErrClosed
    // and fails.
    EXPECT_EQ(n.ok(), c.delivered);
    const auto writes = core.writes();
    ASSERT_EQ(writes.size(), c.delivered ? 0u : 1u);
    if (!c.delivered) {
      const Bytes& reply = writes[0].datagram;
      ASSERT_EQ(reply.size(), 560u);
      // The MTU field is 32 bits wide, read here as two halves: 9000 is 0 and 0x2328.
      const std::uint32_t field =
          static_cast<std::uint32_t>(be16(reply, 44)) << 16 | be16(reply, 46);
      EXPECT_EQ(field, c.mtu);
    }
  }
}

TEST_F(Ipv6RwcTest, DatagramLongerThanTheBufferIsCut) {
  struct Case {
    std::uint64_t coreMtu;
    std::size_t buffer;
    std::size_t size;
    std::size_t count;
  };
  // Cutting is a success, not an error, and the count is what fitted. Even an empty buffer gives 0
  // and uses up the datagram, so the packet is judged on its full bytes and not on what the host
  // has room for. The last case has a buffer larger than the core's MTU.
  for (const Case c : {Case{65535, 60, 100, 60}, Case{65535, 100, 100, 100}, Case{65535, 0, 100, 0},
                       Case{1280, 2000, 100, 100}}) {
    SCOPED_TRACE(std::to_string(c.buffer));
    FakeNode core(self, c.coreMtu);
    ReadWriteCloser adapter(core);
    const Bytes p = packet(peerAddr, selfAddr, c.size, 9);
    core.queue(p, peer);
    Bytes buf(c.buffer, 0xcc);
    auto n = adapter.Read(buf);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, c.count);
    EXPECT_TRUE(
        std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.count), p.begin()));
  }
}

TEST_F(Ipv6RwcTest, ReadAsksForAtMostTheCoresMtu) {
  struct Case {
    std::uint64_t coreMtu;
    std::size_t buffer;
    std::size_t requested;
  };
  // The request depends on the core and not on the host's buffer: with an MTU of 2000, a 100-byte
  // buffer still asks for 2000. Above 65535 it stays at 65535. The queue is empty, so the Read
  // fails, but the size has been recorded by then.
  for (const Case c : {Case{2000, 100, 2000}, Case{2000, 65535, 2000}, Case{70000, 100, 65535},
                       Case{70000, 70000, 65535}}) {
    FakeNode core(self, c.coreMtu);
    ReadWriteCloser adapter(core);
    Bytes buf(c.buffer);
    (void)adapter.Read(buf);
    EXPECT_EQ(core.requested(), std::vector<std::size_t>{c.requested})
        << c.coreMtu << " " << c.buffer;
  }
}

TEST_F(Ipv6RwcTest, MtuIsClamped) {
  struct Case {
    std::uint64_t coreMtu;
    std::uint64_t maxMtu;
    std::uint64_t requested;
    std::uint64_t mtu;
  };
  // The maximum is the core's MTU, capped at 65535, and a setting is limited to it and then raised
  // to at least 1280. The order matters for a core of 1000: asking for 100000 gives 1000 first,
  // then 1280, so the floor wins over the maximum.
  const Case cases[] = {
      {65535, 65535, 100, 1280},     {65535, 65535, 1280, 1280}, {65535, 65535, 9000, 9000},
      {65535, 65535, 100000, 65535}, {2000, 2000, 100000, 2000}, {70000, 65535, 70000, 65535},
      {1000, 1000, 100000, 1280},    {1000, 1000, 0, 1280},
  };
  for (const Case& c : cases) {
    FakeNode core(self, c.coreMtu);
    ReadWriteCloser adapter(core);
    EXPECT_EQ(adapter.MTU(), 1280u);
    EXPECT_EQ(adapter.MaxMTU(), c.maxMtu) << c.coreMtu;
    adapter.SetMTU(c.requested);
    EXPECT_EQ(adapter.MTU(), c.mtu) << c.coreMtu << " " << c.requested;
  }
}

// A key stays known for the expiry after its last use, whatever the use was.
TEST_F(Ipv6RwcTest, KeyIsForgottenAfterItsLastUse) {
  for (const char* use : {"path", "packet to it", "packet from it"}) {
    SCOPED_TRACE(use);
    FakeNode core(self);
    ManualClock time;
    ReadWriteCloser adapter(core, time.config());
    core.notify(peer);
    time.t += 100s;
    if (std::string(use) == "path") {
      core.notify(peer);
    } else if (std::string(use) == "packet to it") {
      ASSERT_TRUE(adapter.Write(packet(selfAddr, peerAddr, 40)));
    } else {
      core.queue(packet(peerAddr, selfAddr, 40), peer);
      Bytes buf(100);
      ASSERT_TRUE(adapter.Read(buf));
    }
    // The first sight alone would have run out at 120 s, so this write succeeds without a lookup
    // only if the use at 100 s renewed the key.
    time.t += 119s;  // 219 s after the first sight, 119 s after the use
    ASSERT_TRUE(adapter.Write(packet(selfAddr, peerAddr, 40)));
    EXPECT_TRUE(core.lookups().empty());
    // The write at 219 s was a use too, so the key lasts until 339 s. At that very moment it
    // counts as expired: the limit is exclusive.
    time.t += 120s;  // exactly the expiry after that write
    ASSERT_TRUE(adapter.Write(packet(selfAddr, peerAddr, 40)));
    EXPECT_EQ(core.lookups().size(), 1u);
  }
}

TEST_F(Ipv6RwcTest, WaitingPacketIsDroppedAfterTheLastWrite) {
  struct Case {
    Clock::duration secondWrite;  // since the first
    Clock::duration learnt;       // since the second
    bool delivered;
  };
  // The second write replaces the packet and restarts its time. Written at 0 s and 100 s, it is
  // still there at 219 s but gone at 220 s, when exactly 120 s have passed. The last case has both
  // writes at the same moment.
  for (const Case c : {Case{100s, 119s, true}, Case{100s, 120s, false}, Case{0s, 120s, false}}) {
    SCOPED_TRACE(std::to_string(c.secondWrite.count()) + " " + std::to_string(c.learnt.count()));
    FakeNode core(self);
    ManualClock time;
    ReadWriteCloser adapter(core, time.config());
    ASSERT_TRUE(adapter.Write(packet(selfAddr, peerAddr, 40, 1)));
    time.t += c.secondWrite;
    const Bytes second = packet(selfAddr, peerAddr, 50, 2);
    ASSERT_TRUE(adapter.Write(second));
    time.t += c.learnt;
    core.notify(peer);
    const auto writes = core.writes();
    if (c.delivered) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].datagram, second);
    } else {
      EXPECT_TRUE(writes.empty());
    }
  }
}

// Writes to ever new addresses cannot fill memory: past either limit, the packet written longest
// ago is dropped; an address's replaced packet counts only once, an expired one no more.
TEST_F(Ipv6RwcTest, WaitingPacketsAreBounded) {
  struct Case {
    const char* name;
    std::size_t packets, bytes;
    std::vector<std::pair<std::uint8_t, std::size_t>> writes;  // key seed, packet size
    std::vector<std::uint8_t> delivered;                       // key seeds, in order
    Clock::duration afterFirst{};                              // before the second write
  };
  const Case cases[] = {
      {"by count", 2, 1 << 20, {{3, 40}, {4, 40}, {5, 40}}, {4, 5}},
      {"by bytes", 16, 100, {{3, 60}, {4, 60}}, {4}},
      {"replaced packet", 16, 100, {{3, 60}, {3, 50}, {4, 50}}, {3, 4}},
      {"larger than the byte limit", 16, 100, {{3, 40}, {4, 200}}, {4}},
      {"expired packet counted no more", 16, 130, {{3, 60}, {4, 60}, {5, 60}}, {4, 5}, 121s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode core(self);
    ManualClock time;
    Config config = time.config();
    config.waitingPackets = c.packets;
    config.waitingBytes = c.bytes;
    ReadWriteCloser adapter(core, config);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const auto [seed, size] = c.writes[i];
      ASSERT_TRUE(adapter.Write(packet(selfAddr, addrOf(keyOf(seed)), size, seed)));
      if (i == 0) time.t += c.afterFirst;
    }
    EXPECT_EQ(core.lookups().size(), c.writes.size());  // every write still asks
    for (const auto& [seed, size] : c.writes) core.notify(keyOf(seed));
    std::vector<std::uint8_t> delivered;
    for (const auto& w : core.writes()) {
      const auto seed = std::find_if(c.writes.begin(), c.writes.end(),
                                     [&](const auto& cw) { return keyOf(cw.first) == w.to; });
      ASSERT_NE(seed, c.writes.end());
      delivered.push_back(seed->first);
    }
    EXPECT_EQ(delivered, c.delivered);
  }
}

// Each key and each waiting packet keeps its own time, however the uses of several interleave.
TEST_F(Ipv6RwcTest, EntriesExpireEachOnTheirOwn) {
  const PublicKey other = keyOf(3);
  const PublicKey waitingA = keyOf(4);
  const PublicKey waitingB = keyOf(5);
  const Bytes toA = packet(selfAddr, addrOf(waitingA), 40, 1);
  const Bytes toB = packet(selfAddr, addrOf(waitingB), 40, 2);
  node.notify(peer);
  write(toA);
  // At 10 s the second key and the packet for B start their own time, which ends at 130 s; nothing
  // renews them.
  clock.t += 10s;
  node.notify(other);
  write(toB);
  clock.t += 90s;  // 100 s
  // At 100 s the first key and the packet for A are renewed, so both now last until 220 s although
  // they are the oldest entries.
  node.notify(peer);
  write(toA);
  clock.t += 30s;  // 130 s: the other key and the packet for B are gone
  node.notify(waitingB);
  write(packet(selfAddr, addrOf(other), 40));
  // B's key arrives too late for its packet, and the packet just written to the other key has to
  // wait for a lookup.
  EXPECT_TRUE(node.writes().empty());
  EXPECT_EQ(node.lookups().size(), 4u);  // three for the waiting packets, one for the other key
  // One second before the renewed entries run out, so A's packet is released and the first key is
  // still usable without a lookup.
  clock.t += 89s;                        // 219 s
  node.notify(waitingA);
  write(packet(selfAddr, peerAddr, 40));
  const auto writes = node.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].datagram, toA);
  EXPECT_EQ(writes[1].to, peer);
}

// Keys that share an address: the one learnt last owns it, and the other's expiry leaves it so.
TEST_F(Ipv6RwcTest, EarlierKeyOfAnAddressExpiresWithoutTakingTheAddress) {
  // The key derived from the address differs from the peer's key but maps to the same address,
  // which gives two keys for one address.
  const PublicKey partial = address::GetKey(peerAddr);
  ASSERT_NE(partial, peer);
  ASSERT_EQ(addrOf(partial), peerAddr);
  node.notify(peer);
  clock.t += 60s;
  node.notify(partial);
  // At 121 s the first key is 121 s old and the second only 61 s. Removing the first must not
  // remove the address entry that now belongs to the second.
  clock.t += 61s;  // the first key is gone
  write(packet(selfAddr, peerAddr, 40));
  auto writes = node.writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].to, partial);
  EXPECT_TRUE(node.lookups().empty());
  // The write at 121 s renewed the second key; at 241 s it has expired as well, and the address is
  // unknown again.
  clock.t += 120s;
  write(packet(selfAddr, peerAddr, 40));
  EXPECT_EQ(node.lookups().size(), 1u);
}

TEST(Ipv6RwcExpiry, ExpiryIsASetting) {
  const PublicKey self = keyOf(1);
  const PublicKey peer = keyOf(2);
  FakeNode core(self);
  // With no now function the adapter falls back to real time, hence the sleep, which is well over
  // the 1 ms expiry.
  ReadWriteCloser adapter(core, Config{.expiry = 1ms, .now = {}});
  core.notify(peer);
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(adapter.Write(packet(addrOf(self), addrOf(peer), 40)));
  EXPECT_EQ(core.lookups().size(), 1u);
  EXPECT_TRUE(core.writes().empty());
}

TEST(Ipv6RwcLifetime, PathHookOutlivesTheAdapter) {
  const PublicKey peer = keyOf(2);
  FakeNode core(keyOf(1));
  {
    ReadWriteCloser adapter(core);
    ASSERT_TRUE(adapter.Write(packet(addrOf(keyOf(1)), addrOf(peer), 40)));
  }
  // The packet left waiting is still sent after the adapter is destroyed. The hook must therefore
  // keep alive the state it works on and not refer to the adapter object; the core itself has to
  // be there still.
  core.notify(peer);  // the core may report a path while the adapter is being torn down
  EXPECT_EQ(core.writes().size(), 1u);
}

TEST(Ipv6RwcClose, ClosesThenStopsAndReportsTheClose) {
  for (const bool fails : {false, true}) {
    FakeNode core(keyOf(1));
    if (fails) core.closeStatus = Error::ErrClosed;
    ReadWriteCloser adapter(core);
    const Status closed = adapter.Close();
    EXPECT_EQ(closed.is(Error::ErrClosed), fails);
    EXPECT_EQ(closed.ok(), !fails);
    // Stop runs even when the close fails, and the close's status is what Close returns.
    EXPECT_EQ(core.calls(), (std::vector<std::string>{"close", "stop"}));
  }
}

TEST(Icmpv6, HeaderFieldsAreBitPacked) {
  const ipv6Header h{.version = 6,
                     .trafficClass = 0xab,
                     .flowLabel = 0xcdef1,
                     .payloadLen = 0x1234,
                     .nextHeader = 58,
                     .hopLimit = 7,
                     .src = literal({0x60, 0x01}, 0x11),
                     .dst = literal({0x60, 0x02}, 0x22)};
  const auto b = h.Marshal();
  // The first four bytes pack 4 bits of version, 8 of traffic class and 20 of flow label: 6, ab
  // and cdef1 become 6a bc de f1. The payload length follows high byte first.
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{0x6a, 0xbc, 0xde, 0xf1, 0x12, 0x34, 58, 7}));
  EXPECT_TRUE(std::equal(h.src.begin(), h.src.end(), b.begin() + 8));
  EXPECT_TRUE(std::equal(h.dst.begin(), h.dst.end(), b.begin() + 24));
}

TEST(Icmpv6, ChecksumHoldsForAnyBodyLength) {
  const Address src = addrOf(keyOf(5));
  const Address dst = addrOf(keyOf(6));
  // Covers an empty body, odd lengths, the 516 bytes of a packet-too-big body (4 of MTU and 512 of
  // the packet) and the longest that fits: 65531 plus the 4 bytes of type, code and checksum is
  // 65535, the limit of the 16-bit length field.
  for (const std::size_t size : {0u, 1u, 7u, 516u, 65531u}) {
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(0xff - i * 13);
    auto p = CreateICMPv6(dst, src, 128, 3, body);
    ASSERT_TRUE(p) << size;
    ASSERT_EQ(p->size(), 40 + 4 + size);
    EXPECT_EQ(be16(*p, 4), 4 + size);
    EXPECT_EQ((*p)[40], 128);
    EXPECT_EQ((*p)[41], 3);
    EXPECT_EQ(receiverSum(*p), 0xffff) << size;
    EXPECT_TRUE(std::equal(body.begin(), body.end(), p->begin() + 44));
  }
  // One byte more no longer fits the length field and is refused.
  EXPECT_FALSE(CreateICMPv6(dst, src, 128, 0, Bytes(65532)));
}

// The node's own path: reads and writes on the core's loop.
TEST(Ipv6RwcOnTheLoop, ReadsLeaveOutWhatTheHostMustNotSeeAndWritesGoInOneBatch) {
  const PublicKey self = keyOf(1);
  const PublicKey peer = keyOf(2);
  const Address selfAddr = addrOf(self);
  const Address peerAddr = addrOf(peer);
  const Address elsewhere = addrOf(keyOf(9));
  boost::asio::io_context io;
  LoopNode core(self, io);
  ReadWriteCloser adapter(core);
  ASSERT_EQ(adapter.Loop(), &io);

  const Bytes first = packet(peerAddr, selfAddr, 48, 1);
  const Bytes second = packet(peerAddr, selfAddr, 60, 2);
  const Bytes forged = packet(elsewhere, selfAddr, 50);
  // The core's first batch holds nothing for the host: the adapter reads again by itself.
  for (const Bytes& datagram : {forged, forged, first, forged, second}) core.queue(datagram, peer);
  std::vector<Bytes> storage(2, Bytes(65535));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(2);
  std::vector<Bytes> delivered;
  std::optional<Error> ended;
  std::function<void()> readNext = [&] {
    adapter.AsyncReadBatch(buffers, sizes, [&](Result<std::size_t> got) {
      if (!got) {
        ended = got.error().is(Error::ErrClosed) ? Error::ErrClosed : Error::ErrUndefined;
        return;
      }
      for (std::size_t i = 0; i < *got; ++i) {
        delivered.emplace_back(buffers[i].begin(),
                               buffers[i].begin() + static_cast<long>(sizes[i]));
      }
      readNext();
    });
  };
  readNext();
  io.run();
  EXPECT_EQ(delivered, (std::vector<Bytes>{first, second}));
  EXPECT_EQ(ended, Error::ErrClosed);

  // The peer is known from its datagrams: packets to it go in one batch from the actor.
  const Bytes out1 = packet(selfAddr, peerAddr, 40, 3);
  const Bytes out2 = packet(selfAddr, peerAddr, 70, 4);
  const Bytes spoofed = packet(elsewhere, peerAddr, 40);
  const std::span<const std::uint8_t> packets[] = {out1, spoofed, out2};
  std::vector<std::string> refusals;
  corbel::actor::Actor actor(io);
  actor.act([&] {
    adapter.AsyncWriteBatch(actor, packets, [&](const corbel::types::Failure& why) {
      refusals.push_back(why.message());
    });
  });
  io.restart();
  io.run();
  EXPECT_EQ(core.batches(), 1u);
  const auto writes = core.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].datagram, out1);
  EXPECT_EQ(writes[1].datagram, out2);
  EXPECT_EQ(refusals,
            std::vector<std::string>{"incorrect source address: " + address::to_string(elsewhere)});
  EXPECT_TRUE(core.lookups().empty());
}

// Writers, readers and path notifications on their own threads (for the thread sanitizer).
TEST(Ipv6RwcConcurrency, ParallelUse) {
  const PublicKey self = keyOf(1);
  const Address selfAddr = addrOf(self);
  constexpr int kRounds = 2000;
  std::vector<PublicKey> peers;
  for (int i = 0; i < 16; ++i) peers.push_back(keyOf(static_cast<std::uint8_t>(100 + i)));
  FakeNode core(self);
  for (int i = 0; i < kRounds; ++i) {
    const PublicKey& from = peers[static_cast<std::size_t>(i) % peers.size()];
    // Sizes run from 40 to 1439 bytes, so depending on the MTU set at that moment some packets are
    // too big and are answered from the reader's thread. The queue is filled before the threads
    // start, since the reader stops at the first empty queue.
    core.queue(packet(addrOf(from), selfAddr, 40 + static_cast<std::size_t>(i) % 1400), from);
  }
  // The short expiry on real time lets keys and waiting packets run out while the threads are
  // using them.
  ReadWriteCloser adapter(core, Config{.expiry = 5ms, .now = {}});
  std::atomic<int> delivered = 0;
  std::thread reader([&] {
    Bytes buf(65535);
    while (adapter.Read(buf)) ++delivered;
  });
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Steps of 7 here and 3 in the notifier share no factor with 16, so each loop reaches all
      // peers, but in a different order.
      const PublicKey& to = peers[static_cast<std::size_t>(i * 7) % peers.size()];
      ASSERT_TRUE(adapter.Write(packet(selfAddr, addrOf(to), 60)));
    }
  });
  std::thread notifier([&] {
    for (int i = 0; i < kRounds; ++i)
      core.notify(peers[static_cast<std::size_t>(i * 3) % peers.size()]);
  });
  std::thread mtu([&] {
    for (int i = 0; i < kRounds; ++i) adapter.SetMTU(1280 + static_cast<std::uint64_t>(i % 200));
  });
  reader.join();
  writer.join();
  notifier.join();
  mtu.join();
  // The exact number depends on timing. Packets of up to 1280 bytes fit whatever MTU is set, so
  // some must arrive, and none can arrive more than once.
  EXPECT_GT(delivered.load(), 0);
  EXPECT_LE(delivered.load(), kRounds);
}

}  // namespace
}  // namespace ostrelld::ipv6rwc
