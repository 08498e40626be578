// Overlay IPv6 addresses: a one-way mapping from a public key to an address in 6000::/7, and the
// partial inverse that recovers the key bits an address carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corbel/types/addr.hpp"

namespace ostrelld::address {

// An IPv6 address in network byte order.
using Address = std::array<std::uint8_t, 16>;

// Every overlay address begins with this byte.
inline constexpr std::uint8_t kPrefix = 0x60;

// The address of a 32-byte public key; nothing for any other length.
std::optional<Address> AddrForKey(std::span<const std::uint8_t> key);

// The partial key an address determines; bits the address does not carry are 1.
corbel::types::PublicKey GetKey(const Address& addr);

// True when the address starts with the overlay prefix byte; nothing else is examined.
bool IsValid(const Address& addr);

// Standard IPv6 text: lowercase, leading zeros dropped, the longest run of zero groups as "::".
std::string to_string(const Address& addr);

}  // namespace ostrelld::address
