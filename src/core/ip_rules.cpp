#include "src/core/ip_rules.hpp"

namespace ostrelld::core {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::v4_mapped;

// The IPv4 form of an IPv4 or IPv4-mapped address.
bool asV4(const address& ip, address_v4& out) {
  if (ip.is_v4()) {
    out = ip.to_v4();
    return true;
  }
  if (ip.to_v6().is_v4_mapped()) {
    out = boost::asio::ip::make_address_v4(v4_mapped, ip.to_v6());
    return true;
  }
  return false;
}

}  // namespace

bool isIPv4(const address& ip) {
  address_v4 v4;
  return asV4(ip, v4);
}

bool isLinkLocalUnicast(const address& ip) {
  address_v4 v4;
  if (asV4(ip, v4)) return (v4.to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
  return ip.to_v6().is_link_local();
}

bool isUnspecified(const address& ip) {
  address_v4 v4;
  if (asV4(ip, v4)) return v4.is_unspecified();
  return ip.to_v6().is_unspecified();
}

bool isMulticast(const address& ip) {
  address_v4 v4;
  if (asV4(ip, v4)) return v4.is_multicast();
  return ip.to_v6().is_multicast();
}

bool isGlobalUnicast(const address& ip) {
  address_v4 v4;
  if (asV4(ip, v4) && v4 == address_v4::broadcast()) return false;
  const bool loopback = asV4(ip, v4) ? v4.is_loopback() : ip.to_v6().is_loopback();
  return !isUnspecified(ip) && !loopback && !isMulticast(ip) && !isLinkLocalUnicast(ip);
}

bool inOverlayNetwork(const address& ip) {
  if (!ip.is_v6()) return false;
  // A /7 fixes seven bits, so the mask drops the eighth: first bytes 0x60 and 0x61 both match.
  return (ip.to_v6().to_bytes()[0] & 0xfe) == 0x60;
}

}  // namespace ostrelld::core
