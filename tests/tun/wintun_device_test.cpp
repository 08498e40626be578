// The Windows TUN device and the TUN adapter over it, with the Wintun driver and the IP
// configuration replaced by fakes that behave as the system does: these run on every platform.
// On Windows, also what the system part does without a driver or the system account's rights.
#include "src/tun/wintun_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/tun/tun_adapter.hpp"
#include "src/tun/tun_device.hpp"
#include "tests/tun/adapter_fixture.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ostrelld::tun {
namespace {

using corbel::types::Failure;

constexpr std::uint64_t kLUID = 0x6f0000000a0001;
// Where the packet starts in each buffer given to Read and Write.
constexpr std::size_t kOffset = 80;

// The code is kept as the cause under the text, so a test can match it with is() whatever the
// message says.
Failure windowsError(const std::string& what, int code) {
  return Failure::wrap(what, Failure::system(std::error_code(code, std::system_category())));
}

// The rings of a Wintun session, as the test and the device see them.
struct wintunState {
  std::mutex mu;
  // Shared by the device waiting for packets and the test waiting for what was sent, so every
  // change notifies all waiters.
  std::condition_variable changed;
  std::deque<Bytes> fromHost;  // what the host sent, for the device to receive
  std::vector<Bytes> toHost;   // what the device sent
  // Allocate takes from this and Send gives nothing back, so it is a budget for all later packets,
  // not the ring's current room.
  std::size_t sendRoom = std::numeric_limits<std::size_t>::max();  // bytes free
  // The default means an empty ring. Any other code stands for a ring that has failed.
  int receiveError = winerror::kNoMoreItems;                       // once fromHost is empty
  int allocateError = 0;                                           // when set, every allocation
  // Packets handed out by Receive and not yet given back; it must be zero again once the device is
  // done with them.
  std::size_t unreleased = 0;
  // Not reset once set, so every later Wait returns false at once.
  bool woken = false;
  // Set by the session's destructor. The test holds this state too, and can still read it when the
  // session is gone.
  bool ended = false;

  void hostSends(Bytes packet) {
    std::lock_guard lock(mu);
    fromHost.push_back(std::move(packet));
    changed.notify_all();
  }
  // Waits until the device sent `n` packets.
  std::vector<Bytes> received(std::size_t n) {
    std::unique_lock lock(mu);
    // After 5 seconds it returns whatever has arrived, so a lost packet shows up as a failed
    // comparison and not as a hanging test.
    changed.wait_for(lock, 5s, [&] { return toHost.size() >= n; });
    return toHost;
  }
  bool isEnded() {
    std::lock_guard lock(mu);
    return ended;
  }
};

// Plays both rings over a shared wintunState. Receive lends a packet until Release; Allocate lends
// an empty buffer until Send moves it to `toHost`. Either way the device must hand back the very
// span it was given.
class fakeSession final : public WintunSession {
 public:
  explicit fakeSession(std::shared_ptr<wintunState> state) : s_(std::move(state)) {}
  ~fakeSession() override {
    std::lock_guard lock(s_->mu);
    s_->ended = true;
  }
  fakeSession(const fakeSession&) = delete;
  fakeSession& operator=(const fakeSession&) = delete;

  std::uint64_t LUID() const override { return kLUID; }

  std::span<const std::uint8_t> Receive(int& error) override {
    std::lock_guard lock(s_->mu);
    // `error` is written only when there is no packet, so the caller must look at the span first.
    if (s_->fromHost.empty()) {
      error = s_->receiveError;
      return {};
    }
    // Moving the packet keeps its bytes where they are, and the span returned below stays valid
    // until Release erases the entry.
    held_.push_back(std::move(s_->fromHost.front()));
    s_->fromHost.pop_front();
    ++s_->unreleased;
    return held_.back();
  }

  void Release(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(s_->mu);
    // Packets are matched by address, because two of them may hold the same bytes.
    auto it = std::find_if(held_.begin(), held_.end(),
                           [&](const Bytes& b) { return b.data() == packet.data(); });
    // A failed assertion returns from the function, so the end iterator is not erased.
    ASSERT_NE(it, held_.end()) << "released a packet the ring did not give";
    held_.erase(it);
    --s_->unreleased;
  }

  std::span<std::uint8_t> Allocate(std::size_t size, int& error) override {
    std::lock_guard lock(s_->mu);
    // A preset error wins over the lack of room. With 2000 bytes free, a request for 65535 fails
    // and takes nothing, and a later one for 1280 still succeeds.
    error = s_->allocateError != 0 ? s_->allocateError
            : s_->sendRoom < size  ? winerror::kBufferOverflow
                                   : 0;
    if (error != 0) return {};
    s_->sendRoom -= size;
    return allocated_.emplace_back(size);
  }

  void Send(std::span<std::uint8_t> packet) override {
    std::lock_guard lock(s_->mu);
    auto it = std::find_if(allocated_.begin(), allocated_.end(),
                           [&](const Bytes& b) { return b.data() == packet.data(); });
    ASSERT_NE(it, allocated_.end()) << "sent a packet the ring did not allocate";
    // Packets are recorded in the order they are sent, which need not be the order they were
    // allocated in.
    s_->toHost.push_back(std::move(*it));
    allocated_.erase(it);
    s_->changed.notify_all();
  }

  bool Wait() override {
    std::unique_lock lock(s_->mu);
    // The state is tested before sleeping, so a packet or a Wake that came before the call is not
    // missed. Once woken, the answer is false even if packets remain.
    s_->changed.wait(lock, [this] { return s_->woken || !s_->fromHost.empty(); });
    return !s_->woken;
  }

  void Wake() override {
    std::lock_guard lock(s_->mu);
    s_->woken = true;
    s_->changed.notify_all();
  }

 private:
  const std::shared_ptr<wintunState> s_;
  std::list<Bytes> held_;       // received, not yet released
  std::list<Bytes> allocated_;  // allocated, not yet sent
};

// The system's adapters and their IPv6 settings. Addresses are unique on the system, as Windows
// keeps them.
struct ipState {
  std::mutex mu;
  std::map<std::uint64_t, InterfaceRow> rows;
  std::vector<AdapterInfo> adapters;
  // When set, the matching call fails with this before it reads or changes anything.
  std::optional<Failure> getError, setError, listError;
  // Every DeleteAddress call, in order, including those that found nothing to remove.
  std::vector<std::pair<std::uint64_t, Prefix>> deleted;

  // The caller must hold `mu`: the mutex is not recursive, and the methods that call this have
  // already locked it. The pointer is good until `adapters` changes.
  AdapterInfo* adapter(std::uint64_t luid) {
    auto it = std::find_if(adapters.begin(), adapters.end(),
                           [&](const AdapterInfo& a) { return a.luid == luid; });
    return it == adapters.end() ? nullptr : &*it;
  }
  // Drops the prefix lengths. An unknown adapter gives an empty list, just as one without
  // addresses does.
  std::vector<Address> addresses(std::uint64_t luid) {
    std::lock_guard lock(mu);
    std::vector<Address> out;
    if (AdapterInfo* a = adapter(luid)) {
      for (const Prefix& p : a->unicast) out.push_back(p.addr);
    }
    return out;
  }
};

class fakeIpConfig final : public IpConfig {
 public:
  explicit fakeIpConfig(std::shared_ptr<ipState> state) : s_(std::move(state)) {}

  Result<InterfaceRow> GetInterface(std::uint64_t luid) override {
    std::lock_guard lock(s_->mu);
    if (s_->getError) return *s_->getError;
    auto it = s_->rows.find(luid);
    if (it == s_->rows.end()) return windowsError("reading the interface", 2);
    return it->second;
  }

  Status SetInterface(std::uint64_t luid, const InterfaceRow& row) override {
    std::lock_guard lock(s_->mu);
    if (s_->setError) return *s_->setError;
    // The whole row is replaced, so a caller that wants to keep a setting must start from the row
    // that GetInterface returned.
    s_->rows[luid] = row;
    return {};
  }

  Status SetAddresses(std::uint64_t luid, std::span<const Prefix> prefixes) override {
    std::lock_guard lock(s_->mu);
    // All other adapters are checked before anything changes, so a conflict leaves the old
    // addresses in place. The adapter's own addresses are skipped, so setting the same one twice
    // works. Prefix length and adapter status play no part: the same address on a disconnected
    // adapter still conflicts.
    for (const AdapterInfo& other : s_->adapters) {
      for (const Prefix& held : other.unicast) {
        if (other.luid == luid) continue;
        if (std::any_of(prefixes.begin(), prefixes.end(),
                        [&](const Prefix& p) { return p.addr == held.addr; })) {
          return windowsError("adding an IPv6 address", winerror::kObjectAlreadyExists);
        }
      }
    }
    AdapterInfo* adapter = s_->adapter(luid);
    if (adapter == nullptr) return windowsError("adding an IPv6 address", 2);
    // Replaces the list instead of adding to it, so addresses left out of `prefixes` are gone.
    adapter->unicast.assign(prefixes.begin(), prefixes.end());
    return {};
  }

  Result<std::vector<AdapterInfo>> Adapters() override {
    std::lock_guard lock(s_->mu);
    if (s_->listError) return *s_->listError;
    // A copy, which stays as it is while DeleteAddress changes the adapters.
    return s_->adapters;
  }

  Status DeleteAddress(std::uint64_t luid, const Prefix& prefix) override {
    std::lock_guard lock(s_->mu);
    s_->deleted.emplace_back(luid, prefix);
    if (AdapterInfo* adapter = s_->adapter(luid)) {
      // Matched by address alone, whatever the prefix length. Removing what is not there also
      // succeeds.
      std::erase_if(adapter->unicast, [&](const Prefix& p) { return p.addr == prefix.addr; });
    }
    return {};
  }

 private:
  const std::shared_ptr<ipState> s_;
};

// A Windows system with a Wintun driver and the IPv6 settings Windows gives a new interface.
struct fakeSystem {
  fakeSystem() {
    // Each value differs from what SetMTU should write, so a field it left alone would show in the
    // test.
    ip->rows[kLUID] = {.nlMtu = 1500,
                       .useAutomaticMetric = true,
                       .metric = 25,
                       .routerDiscoveryBehavior = 1,
                       .dadTransmits = 1};
    ip->adapters.push_back({.luid = kLUID, .operStatus = 1, .friendlyName = kName, .unicast = {}});
  }

  // The device of a session on `wintun`, configured through `ip`.
  std::unique_ptr<Device> device(std::uint32_t mtu = 1500) {
    // The device owns its two fakes, but their states are shared with this struct, so a test can
    // look at them after the device has destroyed the fakes. The device logs to `standardError`,
    // apart from the log the adapter is given.
    return NewWintunDevice(kName, mtu, std::make_unique<fakeSession>(wintun),
                           std::make_unique<fakeIpConfig>(ip), standardError.log());
  }

  // The adapter's platform on this system: creation fails `failures` times first, and every
  // step is recorded in `events`.
  Platform platform() {
    // The functions below hold a pointer to this system, so it must outlive the platform and any
    // adapter using it.
    Platform p;
    p.create = [this](const std::string& name,
                      std::uint32_t mtu) -> Result<std::unique_ptr<Device>> {
      // Recorded before the outcome is decided, so failed attempts appear in `events` too.
      record("create " + name);
      if (failures > 0) {
        --failures;
        return Failure::text("Cannot create a Wintun adapter");
      }
      return device(mtu);
    };
    p.removeDriver = [this] { record("remove driver"); };
    p.runAsSystem = [this](const std::function<Status()>& fn) {
      // Refused before anything is recorded or run, which leaves `events` empty.
      if (refuseRights) return Status(Failure::text("no rights"));
      record("as system");
      // Whatever `fn` records falls between the two entries, which is how a test sees that it ran
      // with those rights.
      Status s = fn();
      record("as self");
      return s;
    };
    p.retryWait = kRetryWait;
    p.upWait = 0ms;
    return p;
  }

  void record(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }

  // Long enough to be measured, so that a test can tell the wait took place.
  static constexpr std::chrono::milliseconds kRetryWait{50};
  const std::shared_ptr<wintunState> wintun = std::make_shared<wintunState>();
  const std::shared_ptr<ipState> ip = std::make_shared<ipState>();
  ostrelld::testing::LogCapture standardError;
  int failures = 0;
  bool refuseRights = false;
  std::mutex mu;
  std::vector<std::string> events;
};

// Buffers for a batch, each `size` bytes long; the spans that Read and Write take.
struct batch {
  // The spans refer to the buffers in `storage`. Moving a batch keeps them valid, but the spans of
  // a copy would still point into the original.
  batch(std::size_t count, std::size_t size) : storage(count, Bytes(size)), sizes(count) {
    for (auto& b : storage) spans.emplace_back(b);
  }
  // Each packet in its own buffer, from the offset on.
  static batch of(const std::vector<Bytes>& packets) {
    // `sizes` stays empty: Write takes each packet's length from its span, and only Read fills in
    // sizes.
    batch b(0, 0);
    for (const Bytes& p : packets) {
      // The bytes before the offset are not zero, so sending any of them by mistake would spoil
      // the comparison.
      Bytes& buffer = b.storage.emplace_back(kOffset, 0xee);
      buffer.insert(buffer.end(), p.begin(), p.end());
    }
    for (auto& buffer : b.storage) b.spans.emplace_back(buffer);
    return b;
  }
  // Meaningful only for an index below the count that Read returned; other sizes may be left from
  // an earlier batch.
  Bytes packet(std::size_t i) const {
    const auto from = storage[i].begin() + static_cast<long>(kOffset);
    return Bytes(from, from + static_cast<long>(sizes[i]));
  }
  std::vector<Bytes> storage;
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<std::size_t> sizes;
};

Bytes packetOf(std::size_t size, std::uint8_t fill) {
  Bytes p(size, fill);
  // Makes it look like IPv6, whose version is in the top four bits. This overwrites the first
  // byte, so `size` must be at least 1.
  p[0] = 0x60;
  return p;
}

class WintunDeviceTest : public ::testing::Test {
 protected:
  // Declared before the device, so that it exists when the device is made from it and is destroyed
  // after it.
  fakeSystem sys;
  std::unique_ptr<Device> dev = sys.device();
};

TEST_F(WintunDeviceTest, ReadTakesABatchFromTheRingAtTheOffsetAndReleasesEveryPacket) {
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < 40; ++i) {
    sent.push_back(packetOf(40 + i * 37, static_cast<std::uint8_t>(i)));
    sys.wintun->hostSends(sent.back());
  }
  // Longer than the buffers' room after the offset: dropped, and the next one still read.
  sys.wintun->hostSends(packetOf(2000 - kOffset + 1, 0xaa));
  // 1920 bytes, which fill the buffer after the offset exactly. The one before is a single byte
  // longer.
  sys.wintun->hostSends(packetOf(2000 - kOffset, 0xbb));
  sent.push_back(packetOf(2000 - kOffset, 0xbb));

  // More buffers than the device's batch of 32, so the 41 packets take at least two reads and the
  // limit is the device's own.
  batch b(64, 2000);
  std::vector<Bytes> got;
  while (got.size() < sent.size()) {
    auto n = dev->Read(b.spans, b.sizes, kOffset);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_LE(*n, dev->BatchSize());
    for (std::size_t i = 0; i < *n; ++i) got.push_back(b.packet(i));
  }
  EXPECT_EQ(got, sent);
  // This includes the packet that was dropped: it too has to go back to the ring.
  EXPECT_EQ(sys.wintun->unreleased, 0u);
  EXPECT_EQ(dev->BatchSize(), 32u);
}

TEST_F(WintunDeviceTest, ReadWaitsForPacketsAndCloseReleasesIt) {
  batch b(4, 2000);
  auto first = std::async(std::launch::async, [&] { return dev->Read(b.spans, b.sizes, kOffset); });
  // Still not ready after 50 ms, so Read is waiting for a packet and did not return an empty
  // batch.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  sys.wintun->hostSends(packetOf(100, 1));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  const auto one = first.get();
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(b.packet(0), packetOf(100, 1));

  auto blocked =
      std::async(std::launch::async, [&] { return dev->Read(b.spans, b.sizes, kOffset); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Called while the other thread is inside Read: Close must wake it, and the session may end only
  // when Read no longer uses it.
  ASSERT_TRUE(dev->Close());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  const auto closed = blocked.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(Error::ErrClosed)) << closed.error().message();
  EXPECT_TRUE(sys.wintun->isEnded());

  // Closed for good, and closing again does nothing.
  EXPECT_TRUE(dev->Close());
  EXPECT_TRUE(dev->Read(b.spans, b.sizes, kOffset).error().is(Error::ErrClosed));
  const auto out = batch::of({packetOf(60, 2)});
  EXPECT_TRUE(dev->Write(out.spans, kOffset).error().is(Error::ErrClosed));
  EXPECT_TRUE(dev->Name().error().is(Error::ErrClosed));
}

TEST_F(WintunDeviceTest, ReadFailsOnARingErrorOtherThanEmpty) {
  // The ring is empty and gives this code at once. Treating it as "no packets yet" would leave
  // Read waiting for ever.
  sys.wintun->receiveError = winerror::kHandleEOF;
  batch b(4, 2000);
  const auto got = dev->Read(b.spans, b.sizes, kOffset);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(Error::ErrClosed));
  EXPECT_TRUE(got.error().is(std::error_code(winerror::kHandleEOF, std::system_category())));
  // Searching backwards from position 0 matches only at the start, so this checks the prefix.
  EXPECT_EQ(got.error().message().rfind("reading the TUN device: ", 0), 0u)
      << got.error().message();
  // With no buffer to fill, or none longer than the offset, nothing is taken from the ring.
  batch tooShort(1, kOffset);
  EXPECT_FALSE(dev->Read(tooShort.spans, tooShort.sizes, kOffset));
  EXPECT_FALSE(dev->Read({}, {}, kOffset));
}

TEST_F(WintunDeviceTest, WriteSendsEachPacketFromTheOffsetAndDropsWhatAFullRingRefuses) {
  const std::vector<Bytes> packets = {packetOf(60, 1), packetOf(65535, 2), packetOf(1280, 3)};
  const auto out = batch::of(packets);
  // The first packet leaves 1940 bytes, the second needs 65535 and is dropped, and the third takes
  // 1280. The count returned is therefore 2 and not an error.
  sys.wintun->sendRoom = 2000;  // no room for the second
  const auto sent = dev->Write(out.spans, kOffset);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 2u);
  EXPECT_EQ(sys.wintun->received(2), (std::vector<Bytes>{packets[0], packets[2]}));

  // Plenty of room again, so that the preset error below is what fails the write.
  sys.wintun->sendRoom = 1 << 20;
  sys.wintun->allocateError = winerror::kHandleEOF;
  const auto failed = dev->Write(out.spans, kOffset);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("writing to the TUN device: ", 0), 0u)
      << failed.error().message();

  // A buffer shorter than the offset fails the batch before anything is sent.
  sys.wintun->allocateError = 0;
  auto shortOne = batch::of({packetOf(60, 4)});
  // The good packet comes first on purpose: had the lengths been checked one at a time while
  // sending, it would have gone out.
  shortOne.spans.emplace_back(shortOne.storage[0].data(), kOffset - 1);
  EXPECT_FALSE(dev->Write(shortOne.spans, kOffset));
  // Two packets are there from the first write, so this does not wait, and the count shows that
  // neither failed write added one.
  EXPECT_EQ(sys.wintun->received(2).size(), 2u);
}

TEST_F(WintunDeviceTest, SetMTUWritesTheInterfaceRowAndTheDeviceReportsIt) {
  ASSERT_EQ(dev->MTU().value(), 1500u);
  ASSERT_TRUE(dev->SetMTU(1420));
  EXPECT_EQ(dev->MTU().value(), 1420u);
  const InterfaceRow row = sys.ip->rows.at(kLUID);
  EXPECT_EQ(row.nlMtu, 1420u);
  EXPECT_FALSE(row.useAutomaticMetric);
  EXPECT_EQ(row.metric, 0u);
  EXPECT_EQ(row.routerDiscoveryBehavior, 0);
  EXPECT_EQ(row.dadTransmits, 0u);

  // The system's refusals reach the caller.
  for (auto error : {&ipState::getError, &ipState::setError}) {
    sys.ip->getError.reset();
    sys.ip->setError.reset();
    sys.ip.get()->*error = Failure::text("Access is denied.");
    const Status s = dev->SetMTU(9000);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Access is denied.");
  }
}

// The interface's address stays what it was told, however often it is told.
TEST_F(WintunDeviceTest, SetAddressMakesThePrefixTheInterfacesOnlyAddress) {
  const Prefix first{addrOf(keyOf(1)), 7};
  const Prefix second{addrOf(keyOf(2)), 7};
  // The repeat must succeed without a second entry, and the other prefix must replace the first,
  // not join it.
  for (const Prefix& p : {first, first, second}) {
    ASSERT_TRUE(dev->SetAddress(p));
    EXPECT_EQ(sys.ip->addresses(kLUID), std::vector<Address>{p.addr});
  }
}

// The adapter's logic over the Windows device: the same as over the Linux kernel's, with the
// steps that only Windows takes.
class WintunAdapterTest : public AdapterTest {
 protected:
  Result<std::unique_ptr<TunAdapter>> start(ipv6rwc::ReadWriteCloser& rwc,
                                            corbel::types::Logger& log, bool disabled) override {
    return TunAdapter::New(rwc, log, disabled, sys.platform());
  }
  std::uint32_t interfaceMTU() override { return sys.ip->rows.at(kLUID).nlMtu; }
  // Any recorded step counts, even asking for the system account's rights, so a disabled adapter
  // must not get that far.
  bool interfaceExists() override { return !sys.events.empty(); }

  // The complete log of a set-up that went well, in order. Tests compare against all of it, so an
  // extra line fails them.
  const std::vector<std::string> setUp = {"Waiting for TUN to come up", "Setting up address",
                                          "TUN is set up successfully"};
  fakeSystem sys;
};

TEST_F(WintunAdapterTest, CarriesPacketsBothWaysUntilStopped) {
  FakeNode node(self);
  ipv6rwc::ReadWriteCloser rwc(node);
  node.notify(peer);
  auto started = start(rwc, log.log(), false);
  ASSERT_TRUE(started) << started.error().message();
  auto tun = std::move(*started);
  // Declared after the adapter, so it is destroyed before it, also when an assertion ends the test
  // early.
  closeNodeFirst closing{node};
  EXPECT_EQ(log.lines(), setUp);
  // The whole set-up, creation included, with the system account's rights.
  EXPECT_EQ(sys.events, (std::vector<std::string>{"as system", "create ostrell0", "as self"}));
  EXPECT_EQ(tun->Name(), kName);
  EXPECT_EQ(rwc.MTU(), 65535u);
  EXPECT_EQ(sys.ip->addresses(kLUID), std::vector<Address>{selfAddr});
  EXPECT_EQ(sys.ip->rows.at(kLUID).nlMtu, 65535u);

  // Host to overlay.
  const Bytes out = udpPacket(selfAddr, peerAddr, 5555, 9999, "to the overlay");
  sys.wintun->hostSends(out);
  // Compares the whole datagram, so it must arrive unchanged; the next check is that it was
  // addressed to the right peer.
  const auto sent = node.written([&](const FakeNode::Write& w) { return w.datagram == out; });
  ASSERT_TRUE(sent) << "nothing reached the node core";
  EXPECT_EQ(sent->to, peer);

  // Overlay to host.
  const Bytes in = udpPacket(peerAddr, selfAddr, 5555, 7000, "from the overlay");
  node.queue(in, peer);
  EXPECT_EQ(sys.wintun->received(1), std::vector<Bytes>{in});

  // Stop removes the interface; the loops then end without a word.
  EXPECT_TRUE(tun->Stop());
  EXPECT_TRUE(sys.wintun->isEnded());
  EXPECT_EQ(tun->Name(), "");
  node.close();
  tun.reset();
  // Still the same lines as after the set-up: neither Stop nor the end of the loops logged
  // anything.
  EXPECT_EQ(log.lines(), setUp);
  EXPECT_EQ(sys.wintun->unreleased, 0u);
}

TEST_F(WintunAdapterTest, InterfaceMtuFollowsTheNodeWithinWhatIPv6Needs) {
  interfaceMtuFollowsTheNodeWithinWhatIPv6Needs();
}

TEST_F(WintunAdapterTest, CreationIsRetriedOnceAfterRemovingTheDriver) {
  // One failure lets the second attempt succeed, and two use up both attempts. The steps are the
  // same either way, so there is no third attempt. Both rounds share `sys`, whose session state
  // stays ended after the first; this does no harm because the second creates no device.
  for (const int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    ostrelld::testing::LogCapture lines;
    FakeNode node(self);
    ipv6rwc::ReadWriteCloser rwc(node);
    sys.failures = failures;
    sys.events.clear();
    const auto began = std::chrono::steady_clock::now();
    auto started = start(rwc, lines.log(), false);
    closeNodeFirst closing{node};
    EXPECT_GE(std::chrono::steady_clock::now() - began, fakeSystem::kRetryWait);
    // The driver is removed between the attempts, and the whole sequence runs under one grant of
    // the system account's rights.
    EXPECT_EQ(sys.events, (std::vector<std::string>{"as system", "create ostrell0", "remove driver",
                                                    "create ostrell0", "as self"}));
    const auto all = lines.lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], "Error creating TUN: 'Cannot create a Wintun adapter'");
    EXPECT_EQ(all[1], "Trying again");
    if (failures == 1) {
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(all.back(), "TUN is set up successfully");
      EXPECT_TRUE((*started)->Stop());
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message(), "Cannot create a Wintun adapter");
      // Only the first failure is logged. The second goes to the caller as the error.
      EXPECT_EQ(all.size(), 2u);
    }
  }
}

TEST_F(WintunAdapterTest, WithoutTheSystemAccountsRightsNothingIsCreated) {
  FakeNode node(self);
  ipv6rwc::ReadWriteCloser rwc(node);
  sys.refuseRights = true;
  auto started = start(rwc, log.log(), false);
  closeNodeFirst closing{node};
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "no rights");
  EXPECT_TRUE(sys.events.empty());
  // The refusal is only returned, and the first line of the set-up is not logged either.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WintunAdapterTest, DisabledCreatesNothingAndDropsWhatArrives) {
  disabledCreatesNothingAndDropsWhatArrives();
}

// The node's address left on another adapter, by an earlier run that ended without removing it.
TEST_F(WintunAdapterTest, AnAddressLeftOnADisconnectedAdapterIsTakenFromIt) {
  constexpr std::uint64_t kOther = 0x6f0000000b0002;
  struct Case {
    const char* name;
    int otherStatus;  // of the adapter holding the address
    bool listingFails;
    bool taken;
  };
  // In each case the other adapter holds the node's address, so the first SetAddresses fails as a
  // duplicate. The device may take the address away only from an adapter that is listed and not
  // up.
  for (const Case c : {Case{"disconnected", 2, false, true}, Case{"up", 1, false, false},
                       Case{"unlisted", 7, true, false}}) {
    SCOPED_TRACE(c.name);
    // A new system for each case, so the adapters, preset errors and deletions of one do not reach
    // the next.
    fakeSystem system;
    const Prefix stale{selfAddr, 64};
    system.ip->adapters.push_back({.luid = kOther,
                                   .operStatus = c.otherStatus,
                                   .friendlyName = "Old tunnel",
                                   .unicast = {{addrOf(keyOf(9)), 64}, stale}});
    if (c.listingFails) system.ip->listError = Failure::text("listing failed");
    ostrelld::testing::LogCapture lines;
    FakeNode node(self);
    ipv6rwc::ReadWriteCloser rwc(node);
    auto started = TunAdapter::New(rwc, lines.log(), false, system.platform());
    closeNodeFirst closing{node};

    const std::string cleaning = "Cleaning up stale address " + address::to_string(selfAddr) +
                                 "/64 from interface ‘Old tunnel’";
    // This line goes to the device's own log, while the adapter's log below stays that of an
    // ordinary set-up.
    EXPECT_EQ(system.standardError.lines(),
              c.taken ? std::vector<std::string>{cleaning} : std::vector<std::string>{});
    if (c.taken) {
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(lines.lines(), setUp);
      EXPECT_EQ(system.ip->addresses(kLUID), std::vector<Address>{selfAddr});
      // Only the node's address is taken; the adapter's other address must survive.
      EXPECT_EQ(system.ip->addresses(kOther), std::vector<Address>{addrOf(keyOf(9))});
      ASSERT_EQ(system.ip->deleted.size(), 1u);
      EXPECT_EQ(system.ip->deleted[0].first, kOther);
      EXPECT_EQ(system.ip->deleted[0].second.bits, 64);
      EXPECT_TRUE((*started)->Stop());
    } else {
      ASSERT_FALSE(started);
      // The caller gets the original conflict. When listing fails, that second error does not
      // replace it.
      EXPECT_TRUE(started.error().is(
          std::error_code(winerror::kObjectAlreadyExists, std::system_category())));
      EXPECT_TRUE(system.ip->deleted.empty());
      const auto all = lines.lines();
      // Two lines of progress and the failure; the check also guards the index below.
      ASSERT_EQ(all.size(), 3u);
      EXPECT_EQ(all[2], "Failed to set up TUN address: " + started.error().message());
    }
  }
}

TEST_F(WintunAdapterTest, AnInterfaceRowTheSystemRefusesFailsTheSetUp) {
  // Reading the row fails in the first round and writing it in the second. Both must end the
  // set-up in the same way.
  for (auto error : {&ipState::getError, &ipState::setError}) {
    fakeSystem system;
    system.ip.get()->*error = Failure::text("The system cannot find the file specified.");
    ostrelld::testing::LogCapture lines;
    FakeNode node(self);
    ipv6rwc::ReadWriteCloser rwc(node);
    auto started = TunAdapter::New(rwc, lines.log(), false, system.platform());
    closeNodeFirst closing{node};
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "The system cannot find the file specified.");
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{"Waiting for TUN to come up", "Setting up address",
                                        "Failed to set up TUN MTU: " + started.error().message()}));
  }
}

#ifdef _WIN32
// This machine has no wintun.dll beside the test, nor the driver.
TEST(WintunSystemTest, WithoutWintunDllCreationSaysWhereToGetIt) {
  RemoveTUNDriver();  // nothing to remove, and no harm done
  const auto created = CreateTUN(kName, 1500);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().message().find("wintun.dll"), std::string::npos)
      << created.error().message();
  EXPECT_NE(created.error().message().find("https://www.wintun.net"), std::string::npos);
}

// Whatever rights the test has, the function runs with the system account's or not at all, and
// the thread is itself again afterwards.
TEST(WintunSystemTest, RunAsSystemRunsTheFunctionAsTheSystemAccountOrNotAtAll) {
  bool ran = false;
  const Status outcome = RunAsSystem([&] {
    ran = true;
    return Status(Failure::text("from the function"));
  });
  // A failure is expected either way, since the function itself returns one. `ran` tells which of
  // the two it was.
  ASSERT_FALSE(outcome);
  if (ran) {
    // The function's own error must come back unchanged.
    EXPECT_EQ(outcome.error().message(), "from the function");
  } else {
    // Not having the rights is a valid outcome here, so the reason is recorded and the test does
    // not fail.
    RecordProperty("not run", outcome.error().message());
  }
  HANDLE token = nullptr;
  // A thread has a token of its own only while it impersonates another account, so ERROR_NO_TOKEN
  // shows that the impersonation has ended.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}
#endif

}  // namespace
}  // namespace ostrelld::tun
