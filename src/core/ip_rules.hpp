// Address classes as the dialling rules name them. An IPv4-mapped IPv6 address counts as IPv4.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace ostrelld::core {

bool isIPv4(const boost::asio::ip::address& ip);
bool isLinkLocalUnicast(const boost::asio::ip::address& ip);
// Neither unspecified, loopback, multicast, link-local unicast nor the IPv4 broadcast address.
bool isGlobalUnicast(const boost::asio::ip::address& ip);
bool isUnspecified(const boost::asio::ip::address& ip);
bool isMulticast(const boost::asio::ip::address& ip);
// Inside 6000::/7, the overlay's own range, which no link is ever dialled through.
bool inOverlayNetwork(const boost::asio::ip::address& ip);

}  // namespace ostrelld::core
