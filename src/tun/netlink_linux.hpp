// A small rtnetlink client: the few interface settings the TUN device needs, each one request on a
// NETLINK_ROUTE socket of its own, checked against the kernel's acknowledgement.
#pragma once

#include <cstdint>

#include "corbel/types/error.hpp"
#include "src/address/address.hpp"

namespace ostrelld::tun::netlink {

// Adds (or updates) the IPv6 address `addr` with its prefix length on interface `ifindex`, without
// duplicate address detection so that it is usable at once. The kernel adds the prefix's route.
corbel::types::Status AddAddress(int ifindex, const address::Address& addr,
                                 std::uint8_t prefixLength);
corbel::types::Status SetMTU(int ifindex, std::uint32_t mtu);
corbel::types::Status SetUp(int ifindex);

}  // namespace ostrelld::tun::netlink
