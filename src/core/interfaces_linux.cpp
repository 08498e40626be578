/*
 * Looks up the host's network interfaces through the C library and the kernel. Each call asks the
 * system afresh and keeps nothing, so results are snapshots that can change between two calls. A
 * failed socket, ioctl or getifaddrs call returns a Failure built from errno.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "src/core/interfaces.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;

namespace {

Failure osError(int err) {
  return Failure::system(std::error_code(err, std::system_category()));
}

struct ifaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

unsigned prefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  unsigned bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = static_cast<unsigned>(std::popcount(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (const auto byte : m->sin6_addr.s6_addr) bits += static_cast<unsigned>(std::popcount(byte));
  }
  return bits;
}

}  // namespace

Result<netInterface> interfaceByName(const std::string& name) {
  // A name must be shorter than IFNAMSIZ so that the zeroed ifr_name keeps its terminating NUL
  // after the copy.
  if (name.empty() || name.size() >= IFNAMSIZ || if_nametoindex(name.c_str()) == 0) {
    return Failure::text("no such network interface");
  }
  // The socket only serves as a handle for the ioctl; nothing is sent on it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return osError(errno);
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  const int rc = ::ioctl(fd, SIOCGIFFLAGS, &request);
  // Saved first, since close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return osError(err);
  return netInterface{name, (request.ifr_flags & IFF_UP) != 0};
}

Result<std::vector<interfaceAddress>> interfaceAddresses(const std::string& name) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return osError(errno);
  // Frees the whole list on return, and also if growing the vector throws.
  const std::unique_ptr<ifaddrs, ifaddrsFree> list(raw);
  std::vector<interfaceAddress> out;
  for (const ifaddrs* it = raw; it != nullptr; it = it->ifa_next) {
    // The list has one entry per address, so a name can recur, and an entry may have no address at
    // all.
    if (it->ifa_addr == nullptr || name != it->ifa_name) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &a->sin_addr, bytes.size());
      out.push_back({boost::asio::ip::address_v4(bytes), prefixOf(it->ifa_netmask)});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      // Only the 16 address bytes are copied, so a link-local address comes without its zone.
      std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
      out.push_back({boost::asio::ip::address_v6(bytes), prefixOf(it->ifa_netmask)});
    }
  }
  // An unknown name gives an empty vector, not a failure.
  return out;
}

unsigned interfaceIndex(const std::string& name) {
  return if_nametoindex(name.c_str());
}

}  // namespace ostrelld::core
