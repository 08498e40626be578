// winsock2.h first: the IP Helper header needs its types.
#include <winsock2.h>
#include <ws2tcpip.h>
// (kept apart, so that sorting leaves the order)
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "corbel/types/utf8_windows.hpp"
#include "src/core/interfaces.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::utf8;

namespace {

Failure osError(unsigned long err) {
  return Failure::system(std::error_code(static_cast<int>(err), std::system_category()));
}

// The adapters' list in one block, as the system fills it; its first entry or null when empty.
struct adapterList {
  std::unique_ptr<unsigned char[]> block;
  const IP_ADAPTER_ADDRESSES* first() const {
    return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(block.get());
  }
};

Result<adapterList> listAdapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 << 10;
  // The list may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    adapterList list{std::make_unique<unsigned char[]>(size)};
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.block.get());
    const ULONG rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, first, &size);
    if (rc == ERROR_SUCCESS) return list;
    if (rc == ERROR_NO_DATA) return adapterList{};
    if (rc != ERROR_BUFFER_OVERFLOW) return osError(rc);
  }
  return osError(ERROR_BUFFER_OVERFLOW);
}

// An adapter goes by its friendly name ("Ethernet") or by its system name (a GUID in braces).
const IP_ADAPTER_ADDRESSES* find(const adapterList& list, const std::string& name) {
  for (const auto* it = list.first(); it != nullptr; it = it->Next) {
    if ((it->AdapterName != nullptr && name == it->AdapterName) || name == utf8(it->FriendlyName)) {
      return it;
    }
  }
  return nullptr;
}

}  // namespace

Result<netInterface> interfaceByName(const std::string& name) {
  auto list = listAdapters();
  if (!list) return list.error();
  const auto* adapter = find(*list, name);
  if (adapter == nullptr) return Failure::text("no such network interface");
  return netInterface{name, adapter->OperStatus == IfOperStatusUp};
}

Result<std::vector<interfaceAddress>> interfaceAddresses(const std::string& name) {
  auto list = listAdapters();
  if (!list) return list.error();
  const auto* adapter = find(*list, name);
  if (adapter == nullptr) return Failure::text("no such network interface");
  std::vector<interfaceAddress> out;
  for (const auto* it = adapter->FirstUnicastAddress; it != nullptr; it = it->Next) {
    const sockaddr* sa = it->Address.lpSockaddr;
    const auto length = static_cast<std::size_t>(it->Address.iSockaddrLength);
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &a->sin_addr, bytes.size());
      out.push_back({boost::asio::ip::address_v4(bytes), it->OnLinkPrefixLength});
    } else if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &a->sin6_addr, bytes.size());
      out.push_back({boost::asio::ip::address_v6(bytes), it->OnLinkPrefixLength});
    }
  }
  return out;
}

unsigned interfaceIndex(const std::string& name) {
  const auto list = listAdapters();
  if (!list) return 0;
  const auto* adapter = find(*list, name);
  return adapter == nullptr ? 0 : static_cast<unsigned>(adapter->Ipv6IfIndex);
}

}  // namespace ostrelld::core
