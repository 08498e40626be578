// Connects the host's IP stack to the overlay through a TUN interface: packets the host sends to
// the interface go into the IPv6 packet adapter, and packets from the overlay are written to the
// interface. Without an interface (disabled), packets from the overlay are read and dropped, so
// that nothing backs up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corbel/types/error.hpp"
#include "corbel/types/logger.hpp"
#include "src/address/address.hpp"
#include "src/ipv6rwc/ipv6rwc.hpp"
#include "src/tun/tun_device.hpp"

namespace ostrelld::tun {

// What the adapter needs of the system: by default this platform's device and rights; tests give a
// device of their own and shorter waits.
struct Platform {
  std::function<corbel::types::Result<std::unique_ptr<Device>>(const std::string& name,
                                                               std::uint32_t mtu)>
      create = CreateTUN;
  std::function<void()> removeDriver = RemoveTUNDriver;
  std::function<corbel::types::Status(const std::function<corbel::types::Status()>&)> runAsSystem =
      RunAsSystem;
  // Before the second attempt at creating the device, and for a new device to come up.
  std::chrono::milliseconds retryWait{3000};
  std::chrono::milliseconds upWait{1000};
};

class TunAdapter {
 public:
  // Creates the interface "ostrell0" with this node's address and an MTU, and starts the loops;
  // with `disabled`, only drops what arrives from the overlay.
  static corbel::types::Result<std::unique_ptr<TunAdapter>> New(ipv6rwc::ReadWriteCloser& rwc,
                                                                corbel::types::Logger& log,
                                                                bool disabled,
                                                                Platform platform = {});
  // Closes the device if Stop did not and joins the loops. The loop that reads the packet stream
  // ends only once that read fails: stop the node core first.
  ~TunAdapter();
  TunAdapter(const TunAdapter&) = delete;
  TunAdapter& operator=(const TunAdapter&) = delete;

  // Closes the device, which removes the interface. Always succeeds.
  corbel::types::Status Stop();
  // The interface's name, empty when there is none or it cannot be read.
  std::string Name() const;

 private:
  struct settings {
    std::string name;
    std::uint64_t mtu = 0;
  };

  TunAdapter(ipv6rwc::ReadWriteCloser& rwc, corbel::types::Logger& log, Platform platform);

  corbel::types::Status _start();
  corbel::types::Status setup(const std::optional<Prefix>& address, std::uint64_t requested);
  corbel::types::Status setupAddress(const Prefix& prefix);
  corbel::types::Status setupMTU(std::uint64_t mtu);

  struct reading;
  struct writing;
  // Where the device and the node both can, reading and writing run on the node's loop: a packet
  // then crosses no thread between them.
  struct onLoop;

  // Starts both directions, on the loop where it can, else each on a thread.
  void startLoops();

  // Device to overlay: a batch read from the device goes on, or the direction ends (false).
  bool forward(reading& r, corbel::types::Result<std::size_t> got);
  void readLoop();
  void readOnLoop();
  // Overlay to device, in batches; with no device every packet is dropped. A batch taken from the
  // overlay is written, or the direction ends (false).
  bool deliver(writing& w, corbel::types::Result<std::size_t> got);
  void writeLoop();
  void writeOnLoop();
  // Gives the packet stream the interface's MTU when it changed.
  void followMTU();

  ipv6rwc::ReadWriteCloser& rwc_;
  corbel::types::Logger& log_;
  const Platform platform_;
  address::Address addr_{};
  std::uint64_t mtu_ = 0;  // as the interface reports it after set-up; 0 when unread
  // Set before the loops start and kept until the adapter is destroyed; closed by Stop.
  std::unique_ptr<Device> iface_;
  // The adapter's turn: Stop and the write loop's error report run one at a time under it.
  std::mutex mu_;
  bool isOpen_ = false;
  settings config_;
  std::thread read_;
  std::thread write_;
  std::unique_ptr<onLoop> loop_;
};

}  // namespace ostrelld::tun
