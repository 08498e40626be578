#include "src/tun/tun_adapter.hpp"

#include <vector>

namespace ostrelld::tun {

using corbel::types::Failure;
using corbel::types::Result;

namespace {

// Room for the largest packet and the device's headroom in front of it.
constexpr std::size_t kHeadroom = 80;
constexpr std::size_t kBufferSize = 65535 + kHeadroom;

}  // namespace

Result<std::unique_ptr<TunAdapter>> TunAdapter::New(ipv6rwc::ReadWriteCloser& rwc,
                                                    corbel::types::Logger& log, bool disabled) {
  std::unique_ptr<TunAdapter> adapter(new TunAdapter(rwc, log));
  if (!disabled) return Failure::text("TUN devices are not supported on this system yet");
  log.Infof("Not starting TUN");
  adapter->queue_ = std::thread([a = adapter.get()] { a->queueLoop(); });
  return adapter;
}

TunAdapter::~TunAdapter() {
  if (queue_.joinable()) queue_.join();
}

corbel::types::Status TunAdapter::Stop() {
  return {};
}

void TunAdapter::queueLoop() {
  std::vector<std::uint8_t> buffer(kBufferSize);
  for (;;) {
    auto got = rwc_.Read(buffer);
    if (!got) {
      // The node core closing is the orderly end, after its "Stopped" line: nothing to report.
      if (got.error().is(corbel::types::Error::ErrClosed)) return;
      log_.Errorln("Exiting TUN writer due to core read error:", got.error().message());
      return;
    }
  }
}

}  // namespace ostrelld::tun
