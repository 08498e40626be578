// The TUN device on Windows: an adapter of the Wintun driver, whose packets pass through two rings
// shared with the driver, configured through the system's IP configuration. The logic sits here,
// over two narrow interfaces, so that it builds and is tested on every platform; the system calls
// behind them are in tun_windows.cpp (wintun.dll) and ip_helper_windows.cpp (the IP Helper).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corbel/types/error.hpp"
#include "corbel/types/logger.hpp"
#include "src/tun/tun_device.hpp"

namespace ostrelld::tun {

// The Windows error numbers the device tells apart.
namespace winerror {
constexpr int kHandleEOF = 38;              // ERROR_HANDLE_EOF: the adapter is going away
constexpr int kBufferOverflow = 111;        // ERROR_BUFFER_OVERFLOW: the send ring is full
constexpr int kNoMoreItems = 259;           // ERROR_NO_MORE_ITEMS: the receive ring is empty
constexpr int kObjectAlreadyExists = 5010;  // ERROR_OBJECT_ALREADY_EXISTS
}  // namespace winerror

// A Wintun adapter with its session, as wintun.dll offers them. Receive and Allocate may run on
// one thread each while the other runs on another.
class WintunSession {
 public:
  // Ends the session and removes the adapter.
  virtual ~WintunSession() = default;

  // The adapter's locally unique identifier, by which the IP configuration knows it.
  virtual std::uint64_t LUID() const = 0;
  // The next packet from the host, valid until released; empty when there is none, with the
  // Windows error number in `error` (kNoMoreItems: the ring is empty for now).
  virtual std::span<const std::uint8_t> Receive(int& error) = 0;
  virtual void Release(std::span<const std::uint8_t> packet) = 0;
  // Room on the ring to the host for a packet of `size` bytes, which Send then hands over; empty
  // when there is none, with the Windows error number in `error` (kBufferOverflow: the ring is
  // full).
  virtual std::span<std::uint8_t> Allocate(std::size_t size, int& error) = 0;
  virtual void Send(std::span<std::uint8_t> packet) = 0;
  // Blocks until packets from the host may be waiting (true), or until Wake was called, then and
  // from then on at once (false).
  virtual bool Wait() = 0;
  virtual void Wake() = 0;
};

// The IPv6 settings of an interface that the device sets; writing them keeps all others.
struct InterfaceRow {
  std::uint32_t nlMtu = 0;
  bool useAutomaticMetric = true;
  std::uint32_t metric = 0;
  int routerDiscoveryBehavior = 0;  // 0: disabled
  std::uint32_t dadTransmits = 0;
};

// A network adapter as the system lists it, with its IPv6 unicast addresses.
struct AdapterInfo {
  std::uint64_t luid = 0;
  int operStatus = 0;  // 1: up
  std::string friendlyName;
  std::vector<Prefix> unicast;  // each address with its on-link prefix length
};

// The system's IPv6 configuration of its interfaces, which it knows by LUID.
class IpConfig {
 public:
  virtual ~IpConfig() = default;

  virtual corbel::types::Result<InterfaceRow> GetInterface(std::uint64_t luid) = 0;
  virtual corbel::types::Status SetInterface(std::uint64_t luid, const InterfaceRow& row) = 0;
  // Makes the interface's unicast addresses exactly `prefixes`. An address that some interface
  // already has fails with the system error kObjectAlreadyExists.
  virtual corbel::types::Status SetAddresses(std::uint64_t luid,
                                             std::span<const Prefix> prefixes) = 0;
  virtual corbel::types::Result<std::vector<AdapterInfo>> Adapters() = 0;
  virtual corbel::types::Status DeleteAddress(std::uint64_t luid, const Prefix& prefix) = 0;
};

// The device named `name` over `session`; its MTU reads `mtu` until SetMTU. Addresses that
// SetAddress takes from disconnected adapters are reported on `staleLog`.
std::unique_ptr<Device> NewWintunDevice(std::string name, std::uint32_t mtu,
                                        std::unique_ptr<WintunSession> session,
                                        std::unique_ptr<IpConfig> config,
                                        corbel::types::Logger& staleLog);

// The IP Helper's configuration (Windows only).
std::unique_ptr<IpConfig> NewIpHelper();

// The process's standard error, with the date and time in front of each line.
corbel::types::Logger& StandardErrorLog();

}  // namespace ostrelld::tun
