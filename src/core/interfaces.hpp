// The host's network interfaces, as a source-interface rule needs them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "corbel/types/error.hpp"

namespace ostrelld::core {

struct interfaceAddress {
  boost::asio::ip::address ip;
  unsigned prefixLength = 0;
};

struct netInterface {
  std::string name;
  bool up = false;
};

// Fails when no interface has that name.
corbel::types::Result<netInterface> interfaceByName(const std::string& name);
// The addresses of the named interface, in the system's order.
corbel::types::Result<std::vector<interfaceAddress>> interfaceAddresses(const std::string& name);
// The index that names the interface as an IPv6 zone; 0 when no interface has that name.
unsigned interfaceIndex(const std::string& name);

}  // namespace ostrelld::core
