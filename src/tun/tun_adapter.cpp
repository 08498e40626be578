#include "src/tun/tun_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "corbel/types/byte_pool.hpp"
#include "src/tun/tun_device.hpp"

namespace ostrelld::tun {

using corbel::types::Bytes;
using corbel::types::Error;
using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
using namespace std::chrono_literals;

namespace {

// Room in front of every packet exchanged with the device, for headers it may put there.
constexpr std::size_t kHeadroom = 80;
constexpr std::size_t kMaxPacket = 65535;
constexpr std::size_t kBufferSize = kMaxPacket + kHeadroom;
constexpr std::uint64_t kMinMTU = 1280;
constexpr std::uint64_t kMaxMTU = 65535;
// How often the queue loop looks at the interface's MTU, at most.
constexpr auto kMTUCheck = std::chrono::seconds(1);
constexpr std::uint8_t kPrefixLength = 7;

std::uint64_t getSupportedMTU(std::uint64_t mtu) {
  return std::clamp(mtu, kMinMTU, kMaxMTU);
}

corbel::types::BytePool& sharedPool() {
  // Never destroyed: a loop may still give a buffer back during static destruction.
  static corbel::types::BytePool* const instance = new corbel::types::BytePool();
  return *instance;
}

// The packets in flight between the queue loop and the write loop.
using packetPool = corbel::types::ThreadCachedBytePool<sharedPool>;

}  // namespace

// From the queue loop to the write loop: a bounded queue of packets (each a pooled buffer holding
// the packet after kHeadroom bytes) that can be closed to release both loops.
class packetChannel {
 public:
  explicit packetChannel(std::size_t capacity) : ring_(capacity) {}

  std::size_t capacity() const { return ring_.size(); }

  // Waits while the channel is full. Once it is closed the packet goes back to the pool.
  void send(Bytes&& packet) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [this] { return closed_ || count_ < ring_.size(); });
    if (closed_) {
      packetPool::free(std::move(packet));
      return;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(packet);
    ++count_;
    notEmpty_.notify_one();
  }

  // Waits for a packet, then moves every waiting one (up to the capacity) to the end of `out`.
  // False once the channel is closed.
  bool receive(std::vector<Bytes>& out) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [this] { return closed_ || count_ > 0; });
    if (closed_) return false;
    for (; count_ > 0; --count_, head_ = (head_ + 1) % ring_.size()) {
      out.push_back(std::move(ring_[head_]));
    }
    notFull_.notify_all();
    return true;
  }

  // Wakes both sides for good; queued packets go back to the pool.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (; count_ > 0; --count_, head_ = (head_ + 1) % ring_.size()) {
      packetPool::free(std::move(ring_[head_]));
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<Bytes> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

TunAdapter::TunAdapter(ipv6rwc::ReadWriteCloser& rwc, corbel::types::Logger& log)
    : rwc_(rwc), log_(log) {}

Result<std::unique_ptr<TunAdapter>> TunAdapter::New(ipv6rwc::ReadWriteCloser& rwc,
                                                    corbel::types::Logger& log, bool disabled) {
  std::unique_ptr<TunAdapter> adapter(new TunAdapter(rwc, log));
  adapter->config_ = {.name = disabled ? "dummy" : "ostrell0", .mtu = kMaxMTU};
  if (Status started = adapter->_start(); !started) return started.error();
  return adapter;
}

TunAdapter::~TunAdapter() {
  if (iface_) (void)iface_->Close();  // ends the read loop if Stop did not
  if (ch_) ch_->close();              // ends the write loop
  for (std::thread* loop : {&read_, &write_, &queue_}) {
    if (loop->joinable()) loop->join();
  }
}

Status TunAdapter::_start() {
  if (isOpen_) return Failure::text("TUN module is already started");
  addr_ = rwc_.Address();
  std::optional<Prefix> address;
  if (address::IsValid(addr_)) address = Prefix{addr_, kPrefixLength};

  if (config_.name == "dummy") {
    log_.Infoln("Not starting TUN");
    queue_ = std::thread([this] { queueLoop(); });
    return {};
  }

  const std::uint64_t requested = std::min(config_.mtu, rwc_.MaxMTU());
  if (Status s = setup(address, requested); !s) return s;
  const std::uint64_t supported = getSupportedMTU(mtu_);
  if (supported != requested) {
    log_.Warnf(
        "Warning: Interface MTU {} automatically adjusted to {} (supported range is 1280-{})",
        config_.mtu, supported, kMaxMTU);
  }
  rwc_.SetMTU(supported);

  isOpen_ = true;
  ch_ = std::make_unique<packetChannel>(std::max<std::size_t>(1, iface_->BatchSize()));
  queue_ = std::thread([this] { queueLoop(); });
  read_ = std::thread([this] { readLoop(); });
  write_ = std::thread([this] { writeLoop(); });
  return {};
}

Status TunAdapter::setup(const std::optional<Prefix>& address, std::uint64_t requested) {
  const auto mtu = static_cast<std::uint32_t>(requested);  // at most 65535
  auto device = CreateTUN(config_.name, mtu);
  if (!device) {
    log_.Printf("Error creating TUN: '{}'", device.error().message());
    std::this_thread::sleep_for(3s);
    log_.Println("Trying again");
    device = CreateTUN(config_.name, mtu);
    if (!device) return device.error();
  }
  log_.Println("Waiting for TUN to come up");
  std::this_thread::sleep_for(1s);
  iface_ = std::move(*device);

  if (address) {
    log_.Println("Setting up address");
    if (Status s = setupAddress(*address); !s) {
      log_.Errorln("Failed to set up TUN address:", s.error().message());
      return s;
    }
  }
  if (Status s = setupMTU(getSupportedMTU(requested)); !s) {
    log_.Errorln("Failed to set up TUN MTU:", s.error().message());
    return s;
  }
  if (auto reported = iface_->MTU()) mtu_ = *reported;
  log_.Println("TUN is set up successfully");
  return {};
}

Status TunAdapter::setupAddress(const Prefix& prefix) {
  if (Name().empty()) {
    return Failure::text("Can't configure IPv6 address as TUN adapter is not present");
  }
  return iface_->SetAddress(prefix);
}

Status TunAdapter::setupMTU(std::uint64_t mtu) {
  if (Name().empty()) return Failure::text("Can't configure MTU as TUN adapter is not present");
  return iface_->SetMTU(static_cast<std::uint32_t>(mtu));  // at most 65535
}

Status TunAdapter::Stop() {
  std::lock_guard lock(mu_);
  isOpen_ = false;
  if (iface_) (void)iface_->Close();
  return {};
}

std::string TunAdapter::Name() const {
  if (!iface_) return {};
  auto name = iface_->Name();
  return name ? std::move(*name) : std::string();
}

void TunAdapter::readLoop() {
  const std::size_t batch = ch_->capacity();  // the device's batch size
  // Left unfilled: a page is touched only when a packet that long arrives, so small packets keep
  // the batch's 2 MB out of the resident set.
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<std::span<std::uint8_t>> buffers;
  for (std::size_t i = 0; i < batch; ++i) {
    storage.emplace_back(new std::uint8_t[kBufferSize]);
    buffers.emplace_back(storage.back().get(), kBufferSize);
  }
  std::vector<std::size_t> sizes(batch);
  std::vector<std::span<const std::uint8_t>> packets;
  packets.reserve(batch);
  const auto refused = [this](const corbel::types::Failure& why) {
    log_.Debugln("Unable to send packet:", why.message());
  };
  for (;;) {
    auto got = iface_->Read(buffers, sizes, kHeadroom);
    if (!got) {
      if (IsTooManySegments(got.error())) {
        log_.Debugf("TUN segments dropped: {}\n", got.error().message());
        continue;
      }
      // Closed by Stop: the orderly end.
      if (!got.error().is(Error::ErrClosed)) {
        log_.Errorln("Error reading TUN:", got.error().message());
      }
      return;
    }
    packets.clear();
    for (std::size_t i = 0; i < std::min(*got, batch); ++i) {
      if (sizes[i] <= kMaxPacket) packets.push_back(buffers[i].subspan(kHeadroom, sizes[i]));
    }
    rwc_.WriteBatch(packets, refused);
  }
}

void TunAdapter::queueLoop() {
  Bytes packet = packetPool::alloc(kBufferSize);
  auto mtuChecked = std::chrono::steady_clock::now();
  for (;;) {
    if (const auto now = std::chrono::steady_clock::now();
        iface_ && now - mtuChecked >= kMTUCheck) {
      mtuChecked = now;
      followMTU();
    }
    packet.resize(kBufferSize);
    // The packet stream never hands out more than kMaxPacket bytes.
    auto got = rwc_.Read(std::span(packet).subspan(kHeadroom));
    if (!got) {
      packetPool::free(std::move(packet));
      // The node core closing is the orderly end, after its "Stopped" line: nothing to report.
      if (!got.error().is(Error::ErrClosed)) {
        log_.Errorln("Exiting TUN writer due to core read error:", got.error().message());
      }
      return;
    }
    if (!ch_) continue;  // dropped; the buffer is read into again
    packet.resize(kHeadroom + *got);
    ch_->send(std::move(packet));
    packet = packetPool::alloc(kBufferSize);
  }
}

// An operator may lower (or raise) the interface's MTU while the node runs: the packet stream then
// answers larger packets from the overlay with packet-too-big instead of writing them.
void TunAdapter::followMTU() {
  const auto reported = iface_->MTU();
  if (!reported) return;
  const std::uint64_t mtu = getSupportedMTU(*reported);
  if (mtu != rwc_.MTU()) rwc_.SetMTU(mtu);
}

void TunAdapter::writeLoop() {
  std::vector<Bytes> packets;
  std::vector<std::span<std::uint8_t>> buffers;
  packets.reserve(ch_->capacity());
  buffers.reserve(ch_->capacity());
  while (ch_->receive(packets)) {
    buffers.assign(packets.begin(), packets.end());
    auto written = iface_->Write(buffers, kHeadroom);
    for (Bytes& p : packets) packetPool::free(std::move(p));
    packets.clear();
    // Reported only once the adapter is stopped, and not for the device that Stop closed.
    if (!written && !written.error().is(Error::ErrClosed)) {
      std::lock_guard lock(mu_);
      if (!isOpen_) log_.Errorln("TUN iface write error:", written.error().message());
    }
  }
}

}  // namespace ostrelld::tun
