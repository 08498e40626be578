#include "src/tun/wintun_device.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <shared_mutex>
#include <system_error>
#include <utility>

namespace ostrelld::tun {
namespace {

using corbel::types::Error;
using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;

// Packets one read takes from the ring at most.
constexpr std::size_t kBatch = 32;
// Wintun carries IP packets of 1 to 65535 bytes.
constexpr std::size_t kMaxPacket = 65535;
constexpr int kOperStatusUp = 1;

bool alreadyExists(const Failure& failure) {
  return failure.is(std::error_code(winerror::kObjectAlreadyExists, std::system_category()));
}

// Addresses the system refuses because a disconnected adapter still holds them (left behind by a
// process that ended without removing its interface's addresses) are taken off it. Best effort:
// whatever fails here shows in the next attempt to set the address.
void cleanupAddressesOnDisconnectedInterfaces(IpConfig& config, std::span<const Prefix> prefixes,
                                              corbel::types::Logger& log) {
  if (prefixes.empty()) return;
  auto adapters = config.Adapters();
  if (!adapters) return;
  for (const AdapterInfo& adapter : *adapters) {
    if (adapter.operStatus == kOperStatusUp) continue;
    for (const Prefix& held : adapter.unicast) {
      const bool wanted = std::any_of(prefixes.begin(), prefixes.end(),
                                      [&](const Prefix& p) { return p.addr == held.addr; });
      if (!wanted) continue;
      log.Printf("Cleaning up stale address {}/{} from interface ‘{}’",
                 address::to_string(held.addr), held.bits, adapter.friendlyName);
      (void)config.DeleteAddress(adapter.luid, held);
    }
  }
}

// Reads wait in the session for packets or for Close; Close then waits for the readers and writers
// inside the device (they hold `mu_` shared) before ending the session, so that no call ever uses
// an ended session.
class wintunDevice final : public Device {
 public:
  wintunDevice(std::string name, std::uint32_t mtu, std::unique_ptr<WintunSession> session,
               std::unique_ptr<IpConfig> config, corbel::types::Logger& staleLog)
      : name_(std::move(name)),
        mtu_(mtu),
        luid_(session->LUID()),
        session_(std::move(session)),
        config_(std::move(config)),
        staleLog_(staleLog) {}
  ~wintunDevice() override { (void)Close(); }
  wintunDevice(const wintunDevice&) = delete;
  wintunDevice& operator=(const wintunDevice&) = delete;

  Result<std::string> Name() const override {
    std::shared_lock lock(mu_);
    if (!session_) return Error::ErrClosed;
    return name_;
  }

  // Wintun has no MTU of its own: the device reports what SetMTU gave the interface.
  Result<std::uint32_t> MTU() const override { return mtu_.load(); }

  std::size_t BatchSize() const override { return kBatch; }

  Result<std::size_t> Read(Buffers buffers, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    const std::size_t room = std::min({buffers.size(), sizes.size(), kBatch});
    if (room == 0 || std::any_of(buffers.begin(), buffers.begin() + static_cast<long>(room),
                                 [offset](const auto& b) { return b.size() <= offset; })) {
      return Failure::text("no room to read a packet into");
    }
    std::shared_lock lock(mu_);
    for (;;) {
      if (!session_) return Error::ErrClosed;
      std::size_t got = 0;
      int error = 0;
      while (got < room) {
        const std::span<const std::uint8_t> packet = session_->Receive(error);
        if (packet.empty()) break;
        // Longer than the room (never, with buffers made for the largest packet): dropped.
        if (const auto into = buffers[got].subspan(offset); packet.size() <= into.size()) {
          std::copy(packet.begin(), packet.end(), into.begin());
          sizes[got++] = packet.size();
        }
        session_->Release(packet);
      }
      if (got > 0) return got;  // an error comes again with the next call
      if (error != winerror::kNoMoreItems) return SystemError("reading the TUN device", error);
      if (!session_->Wait()) return Error::ErrClosed;
    }
  }

  // A full ring drops the packet, as a network card's full queue would: the count says how many
  // went.
  Result<std::size_t> Write(Buffers buffers, std::size_t offset) override {
    if (std::any_of(buffers.begin(), buffers.end(),
                    [offset](const auto& b) { return b.size() < offset; })) {
      return Failure::text("packet buffer shorter than its offset");
    }
    std::shared_lock lock(mu_);
    if (!session_) return Error::ErrClosed;
    std::size_t sent = 0;
    for (const auto& buffer : buffers) {
      const auto packet = buffer.subspan(offset);
      if (packet.empty() || packet.size() > kMaxPacket) continue;
      int error = 0;
      const std::span<std::uint8_t> into = session_->Allocate(packet.size(), error);
      if (into.size() != packet.size()) {
        if (error == winerror::kBufferOverflow) continue;
        return SystemError("writing to the TUN device", error);
      }
      std::copy(packet.begin(), packet.end(), into.begin());
      session_->Send(into);
      ++sent;
    }
    return sent;
  }

  // An address the system refuses as taken is looked for on disconnected adapters once.
  Status SetAddress(const Prefix& prefix) override {
    const std::span<const Prefix> wanted(&prefix, 1);
    Status set = config_->SetAddresses(luid_, wanted);
    if (!set && alreadyExists(set.error())) {
      cleanupAddressesOnDisconnectedInterfaces(*config_, wanted, staleLog_);
      set = config_->SetAddresses(luid_, wanted);
    }
    return set;
  }

  // No metric of its own, so that the system chooses the routes by prefix alone, and neither
  // router discovery nor duplicate address detection: nothing else sits on this link, and the
  // address is usable at once.
  Status SetMTU(std::uint32_t mtu) override {
    auto row = config_->GetInterface(luid_);
    if (!row) return row.error();
    row->nlMtu = mtu;
    mtu_ = mtu;
    row->useAutomaticMetric = false;
    row->metric = 0;
    row->routerDiscoveryBehavior = 0;
    row->dadTransmits = 0;
    return config_->SetInterface(luid_, *row);
  }

  // Only Close replaces the session, once: waking it needs no lock.
  Status Close() override {
    if (closing_.exchange(true)) return {};
    session_->Wake();
    std::unique_lock lock(mu_);
    session_.reset();
    return {};
  }

 private:
  const std::string name_;
  std::atomic<std::uint32_t> mtu_;
  const std::uint64_t luid_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<WintunSession> session_;  // null once closed; changed only under `mu_` alone
  const std::unique_ptr<IpConfig> config_;
  corbel::types::Logger& staleLog_;
  std::atomic<bool> closing_{false};
};

}  // namespace

std::unique_ptr<Device> NewWintunDevice(std::string name, std::uint32_t mtu,
                                        std::unique_ptr<WintunSession> session,
                                        std::unique_ptr<IpConfig> config,
                                        corbel::types::Logger& staleLog) {
  return std::make_unique<wintunDevice>(std::move(name), mtu, std::move(session), std::move(config),
                                        staleLog);
}

corbel::types::Logger& StandardErrorLog() {
  static corbel::types::Logger log(stderr);
  return log;
}

}  // namespace ostrelld::tun
