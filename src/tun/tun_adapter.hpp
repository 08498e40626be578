// Connects the host's IP stack to the overlay through a TUN interface. Without one (disabled), it
// reads the packets that arrive from the overlay and drops them, so that nothing backs up.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "corbel/types/error.hpp"
#include "corbel/types/logger.hpp"
#include "src/ipv6rwc/ipv6rwc.hpp"

namespace ostrelld::tun {

class TunAdapter {
 public:
  static corbel::types::Result<std::unique_ptr<TunAdapter>> New(ipv6rwc::ReadWriteCloser& rwc,
                                                                corbel::types::Logger& log,
                                                                bool disabled);
  // Joins the loops, which end once their reads fail (after the node core has stopped).
  ~TunAdapter();
  TunAdapter(const TunAdapter&) = delete;
  TunAdapter& operator=(const TunAdapter&) = delete;

  corbel::types::Status Stop();

 private:
  TunAdapter(ipv6rwc::ReadWriteCloser& rwc, corbel::types::Logger& log) : rwc_(rwc), log_(log) {}
  // Overlay to device; with no device every packet is dropped.
  void queueLoop();

  ipv6rwc::ReadWriteCloser& rwc_;
  corbel::types::Logger& log_;
  std::thread queue_;
};

}  // namespace ostrelld::tun
