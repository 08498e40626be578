// The Windows TUN device comes with the Wintun driver, which is not wired in yet: until then a
// node on Windows runs with `disableTUN: true`, and asking for the device says so.
#include "src/tun/tun_device.hpp"

namespace ostrelld::tun {

corbel::types::Result<std::unique_ptr<Device>> CreateTUN(const std::string&, std::uint32_t) {
  return corbel::types::Failure::text("TUN devices are not supported on Windows yet");
}

}  // namespace ostrelld::tun
