// The TUN device as the TUN adapter sees it: an interface of the host that carries IPv6 packets,
// read and written in batches, with its address and MTU. One implementation per operating system
// (tun_linux.cpp); nothing above it includes the system's headers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "corbel/types/error.hpp"
#include "src/address/address.hpp"

namespace ostrelld::tun {

// An address and the number of its leading bits that name the network on the interface.
struct Prefix {
  address::Address addr{};
  std::uint8_t bits = 0;
};

// Packets of a batch: each buffer holds one packet from a common offset on, leaving room in front.
using Buffers = std::span<const std::span<std::uint8_t>>;

// A device whose reads can wait on the node's loop instead of holding a thread.
class LoopDevice {
 public:
  using readDone = std::function<void(corbel::types::Result<std::size_t>)>;

  // As Device::Read, but `done` is called on `io`'s threads once packets arrived instead of
  // waiting; with ErrClosed once the device is closed. One read at a time, always on the same
  // `io`; the buffers stay the caller's until `done`.
  virtual void AsyncRead(boost::asio::io_context& io, Buffers buffers, std::span<std::size_t> sizes,
                         std::size_t offset, readDone done) = 0;

 protected:
  ~LoopDevice() = default;
};

class Device {
 public:
  virtual ~Device() = default;

  // The interface's current name.
  virtual corbel::types::Result<std::string> Name() const = 0;
  // The MTU the system reports for the interface.
  virtual corbel::types::Result<std::uint32_t> MTU() const = 0;
  // The most packets one Read or Write carries.
  virtual std::size_t BatchSize() const = 0;

  // Blocks until packets arrive, then fills up to BatchSize() of `buffers`, each packet starting at
  // `offset`, stores each packet's length in `sizes` (as long as `buffers`) and returns the count.
  // Fails with ErrClosed once the device is closed, and with ErrTooManySegments() when packets were
  // dropped; reading may go on after the latter.
  virtual corbel::types::Result<std::size_t> Read(Buffers buffers, std::span<std::size_t> sizes,
                                                  std::size_t offset) = 0;
  // Writes one packet from each buffer, taken from `offset` to the buffer's end; the count written.
  // Writing may use the bytes in front of `offset`. A packet the system refuses does not stop the
  // others (the call then fails with the first refusal); a failure of the device itself ends the
  // call at once.
  virtual corbel::types::Result<std::size_t> Write(Buffers buffers, std::size_t offset) = 0;

  // Gives the interface the IPv6 address `prefix`, usable at once, with a route to the prefix.
  virtual corbel::types::Status SetAddress(const Prefix& prefix) = 0;
  virtual corbel::types::Status SetMTU(std::uint32_t mtu) = 0;

  // The reading form for the loop, where the device offers one. Its writes never block.
  virtual LoopDevice* OnLoop() { return nullptr; }

  // Removes the interface; a blocked Read returns, and later reads and writes fail with ErrClosed.
  // Closing again does nothing. Safe to call from any thread.
  virtual corbel::types::Status Close() = 0;
};

// Creates the interface `name`, with an MTU of `mtu` (raised to 1280, below which the system would
// take IPv6 off it), up.
corbel::types::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name,
                                                         std::uint32_t mtu);

// Removes the system's TUN driver, so that the next CreateTUN installs it afresh: a way out when
// creation failed. Nothing to do where the driver is part of the system.
void RemoveTUNDriver();

// Runs `fn` with the rights of the system account and returns its outcome, or why it could not run.
corbel::types::Status RunAsSystem(const std::function<corbel::types::Status()>& fn);

// The failure of `what` with the system's error number `err` (errno, or a Windows error code).
template <typename Code>
corbel::types::Failure SystemError(const std::string& what, Code err) {
  return corbel::types::Failure::wrap(what, corbel::types::Failure::system(std::error_code(
                                                static_cast<int>(err), std::system_category())));
}

// The failure of a read that dropped packets it had no room for.
corbel::types::Failure ErrTooManySegments();
bool IsTooManySegments(const corbel::types::Failure& failure);

}  // namespace ostrelld::tun
