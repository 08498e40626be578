#include "src/tun/tun_adapter.hpp"

#include <algorithm>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "src/tun/tun_device.hpp"

namespace ostrelld::tun {

using corbel::types::Error;
using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;

namespace {

// Room in front of every packet exchanged with the device, for headers it may put there.
constexpr std::size_t kHeadroom = 80;
constexpr std::size_t kMaxPacket = 65535;
constexpr std::size_t kBufferSize = kMaxPacket + kHeadroom;
constexpr std::uint64_t kMinMTU = 1280;
constexpr std::uint64_t kMaxMTU = 65535;
// How often the write loop looks at the interface's MTU, at most.
constexpr auto kMTUCheck = std::chrono::seconds(1);
constexpr std::uint8_t kPrefixLength = 7;
// The most bytes of packets the write loop takes from the overlay at once.
constexpr std::size_t kWriteBatchBytes = 256 << 10;

std::uint64_t getSupportedMTU(std::uint64_t mtu) {
  return std::clamp(mtu, kMinMTU, kMaxMTU);
}

// Packets read from the device, or taken from the overlay, in one go.
std::size_t batchSize(const Device* device) {
  return device ? std::max<std::size_t>(1, device->BatchSize()) : 1;
}

// A batch's buffers, each kBufferSize bytes. Left unfilled: a page is touched only when a packet
// that long arrives, so small packets keep the batch's 2 MB out of the resident set.
class packetBuffers {
 public:
  explicit packetBuffers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      storage_.emplace_back(new std::uint8_t[kBufferSize]);
      whole_.emplace_back(storage_.back().get(), kBufferSize);
    }
  }
  std::vector<std::span<std::uint8_t>>& whole() { return whole_; }

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
  std::vector<std::span<std::uint8_t>> whole_;
};

}  // namespace

// A direction's buffers, made on the thread or loop that uses them.
struct TunAdapter::reading {
  explicit reading(std::size_t batch) : storage(batch), sizes(batch) { packets.reserve(batch); }
  packetBuffers storage;
  std::vector<std::size_t> sizes;
  std::vector<std::span<const std::uint8_t>> packets;
};

struct TunAdapter::writing {
  explicit writing(std::size_t batch) : storage(batch), sizes(batch) {
    for (auto& buffer : storage.whole()) payloads.push_back(buffer.subspan(kHeadroom));
    packets.reserve(batch);
  }
  // As many packets as fit in kWriteBatchBytes at the MTU: with large packets the buffers behind
  // the first few stay untouched, out of the resident set.
  std::size_t take(std::uint64_t mtu) const {
    return std::clamp<std::size_t>(kWriteBatchBytes / std::max<std::uint64_t>(mtu, 1), 1,
                                   payloads.size());
  }
  packetBuffers storage;
  std::vector<std::span<std::uint8_t>> payloads;
  std::vector<std::size_t> sizes;
  std::vector<std::span<std::uint8_t>> packets;  // each with its headroom
  std::chrono::steady_clock::time_point mtuChecked = std::chrono::steady_clock::now();
};

// Each direction ends by counting its latch down.
struct TunAdapter::onLoop {
  onLoop(boost::asio::io_context& io, std::size_t batch) : actor(io), writes(batch) {}
  corbel::actor::Actor actor;    // the reads' turns
  std::optional<reading> reads;  // with a device only
  writing writes;
  std::latch readEnded{1};
  std::latch writeEnded{1};
};

TunAdapter::TunAdapter(ipv6rwc::ReadWriteCloser& rwc, corbel::types::Logger& log, Platform platform)
    : rwc_(rwc), log_(log), platform_(std::move(platform)) {}

Result<std::unique_ptr<TunAdapter>> TunAdapter::New(ipv6rwc::ReadWriteCloser& rwc,
                                                    corbel::types::Logger& log, bool disabled,
                                                    Platform platform) {
  std::unique_ptr<TunAdapter> adapter(new TunAdapter(rwc, log, std::move(platform)));
  adapter->config_ = {.name = disabled ? "dummy" : "ostrell0", .mtu = kMaxMTU};
  if (Status started = adapter->_start(); !started) return started.error();
  return adapter;
}

TunAdapter::~TunAdapter() {
  if (iface_) (void)iface_->Close();  // ends the read loop if Stop did not
  for (std::thread* loop : {&read_, &write_}) {
    if (loop->joinable()) loop->join();
  }
  if (loop_) {
    loop_->readEnded.wait();
    loop_->writeEnded.wait();
  }
}

Status TunAdapter::_start() {
  if (isOpen_) return Failure::text("TUN module is already started");
  addr_ = rwc_.Address();
  std::optional<Prefix> address;
  if (address::IsValid(addr_)) address = Prefix{addr_, kPrefixLength};

  if (config_.name == "dummy") {
    log_.Infoln("Not starting TUN");
    startLoops();
    return {};
  }

  const std::uint64_t requested = std::min(config_.mtu, rwc_.MaxMTU());
  if (Status s = platform_.runAsSystem([&] { return setup(address, requested); }); !s) return s;
  const std::uint64_t supported = getSupportedMTU(mtu_);
  if (supported != requested) {
    log_.Warnf(
        "Warning: Interface MTU {} automatically adjusted to {} (supported range is 1280-{})",
        config_.mtu, supported, kMaxMTU);
  }
  rwc_.SetMTU(supported);

  isOpen_ = true;
  startLoops();
  return {};
}

Status TunAdapter::setup(const std::optional<Prefix>& address, std::uint64_t requested) {
  const auto mtu = static_cast<std::uint32_t>(requested);  // at most 65535
  auto device = platform_.create(config_.name, mtu);
  if (!device) {
    log_.Printf("Error creating TUN: '{}'", device.error().message());
    platform_.removeDriver();
    std::this_thread::sleep_for(platform_.retryWait);
    log_.Println("Trying again");
    device = platform_.create(config_.name, mtu);
    if (!device) return device.error();
  }
  log_.Println("Waiting for TUN to come up");
  std::this_thread::sleep_for(platform_.upWait);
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

void TunAdapter::startLoops() {
  const std::size_t batch = batchSize(iface_.get());
  LoopDevice* device = iface_ ? iface_->OnLoop() : nullptr;
  boost::asio::io_context* io = rwc_.Loop();
  if (io == nullptr || (iface_ && device == nullptr)) {
    if (iface_) read_ = std::thread([this] { readLoop(); });
    write_ = std::thread([this] { writeLoop(); });
    return;
  }
  loop_ = std::make_unique<onLoop>(*io, batch);
  writeOnLoop();
  if (!iface_) {
    loop_->readEnded.count_down();
    return;
  }
  loop_->reads.emplace(batch);
  loop_->actor.act([this] { readOnLoop(); });
}

bool TunAdapter::forward(reading& r, Result<std::size_t> got) {
  if (!got) {
    if (IsTooManySegments(got.error())) {
      log_.Debugf("TUN segments dropped: {}\n", got.error().message());
      return true;
    }
    // Closed by Stop: the orderly end.
    if (!got.error().is(Error::ErrClosed)) {
      log_.Errorln("Error reading TUN:", got.error().message());
    }
    return false;
  }
  const auto& buffers = r.storage.whole();
  r.packets.clear();
  for (std::size_t i = 0; i < std::min(*got, buffers.size()); ++i) {
    if (r.sizes[i] <= kMaxPacket) r.packets.push_back(buffers[i].subspan(kHeadroom, r.sizes[i]));
  }
  const auto refused = [this](const corbel::types::Failure& why) {
    log_.Debugln("Unable to send packet:", why.message());
  };
  if (loop_) {
    rwc_.AsyncWriteBatch(loop_->actor, r.packets, refused);
  } else {
    rwc_.WriteBatch(r.packets, refused);
  }
  return true;
}

void TunAdapter::readLoop() {
  reading r(batchSize(iface_.get()));
  while (forward(r, iface_->Read(r.storage.whole(), r.sizes, kHeadroom))) {
  }
}

// Inside the actor: a batch handed over may pause it, and the next batch waits for its turn.
void TunAdapter::readOnLoop() {
  iface_->OnLoop()->AsyncRead(loop_->actor.io(), loop_->reads->storage.whole(), loop_->reads->sizes,
                              kHeadroom, [this](Result<std::size_t> got) {
                                loop_->actor.act([this, got = std::move(got)]() mutable {
                                  if (forward(*loop_->reads, std::move(got))) {
                                    readOnLoop();
                                  } else {
                                    loop_->readEnded.count_down();
                                  }
                                });
                              });
}

// An operator may lower (or raise) the interface's MTU while the node runs: the packet stream then
// answers larger packets from the overlay with packet-too-big instead of writing them.
void TunAdapter::followMTU() {
  const auto reported = iface_->MTU();
  if (!reported) return;
  const std::uint64_t mtu = getSupportedMTU(*reported);
  if (mtu != rwc_.MTU()) rwc_.SetMTU(mtu);
}

bool TunAdapter::deliver(writing& w, Result<std::size_t> got) {
  if (!got) {
    // The node core closing is the orderly end, after its "Stopped" line: nothing to report.
    if (!got.error().is(Error::ErrClosed)) {
      log_.Errorln("Exiting TUN writer due to core read error:", got.error().message());
    }
    return false;
  }
  if (!iface_) return true;  // dropped
  w.packets.clear();
  for (std::size_t i = 0; i < std::min(*got, w.payloads.size()); ++i) {
    w.packets.emplace_back(w.payloads[i].data() - kHeadroom, kHeadroom + w.sizes[i]);
  }
  auto written = iface_->Write(w.packets, kHeadroom);
  // Reported only once the adapter is stopped, and not for the device that Stop closed.
  if (!written && !written.error().is(Error::ErrClosed)) {
    std::lock_guard lock(mu_);
    if (!isOpen_) log_.Errorln("TUN iface write error:", written.error().message());
  }
  if (const auto now = std::chrono::steady_clock::now(); now - w.mtuChecked >= kMTUCheck) {
    w.mtuChecked = now;
    followMTU();
  }
  return true;
}

// One thread takes packets from the overlay and writes them to the device: a packet that finds the
// loop waiting reaches the host after a single thread hand-over.
void TunAdapter::writeLoop() {
  writing w(batchSize(iface_.get()));
  for (;;) {
    const std::size_t take = w.take(rwc_.MTU());
    if (!deliver(
            w, rwc_.ReadBatch(std::span(w.payloads).first(take), std::span(w.sizes).first(take)))) {
      return;
    }
  }
}

// One read at a time, each started when the last batch is written: the reads are never concurrent.
void TunAdapter::writeOnLoop() {
  writing& w = loop_->writes;
  const std::size_t take = w.take(rwc_.MTU());
  rwc_.AsyncReadBatch(std::span(w.payloads).first(take), std::span(w.sizes).first(take),
                      [this](Result<std::size_t> got) {
                        if (deliver(loop_->writes, std::move(got))) {
                          writeOnLoop();
                        } else {
                          loop_->writeEnded.count_down();
                        }
                      });
}

}  // namespace ostrelld::tun
