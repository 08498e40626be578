// The IPv6 configuration of interfaces through the IP Helper, for the Wintun device.
// winsock2.h first: the IP Helper header needs its types.
#include <winsock2.h>
#include <ws2tcpip.h>
// (kept apart, so that sorting leaves the order)
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "corbel/types/utf8_windows.hpp"
#include "src/tun/wintun_device.hpp"

namespace ostrelld::tun {
namespace {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
using corbel::types::utf8;

// The IPv6 address a socket address holds, if it holds one whole.
bool ipv6Of(const SOCKET_ADDRESS& sa, address::Address& out) {
  // The order matters: the pointer is tested before it is read, and the length has to cover a
  // whole sockaddr_in6 before the cast below reads sin6_addr. On false, `out` is left as it was.
  if (sa.lpSockaddr == nullptr || sa.lpSockaddr->sa_family != AF_INET6 ||
      static_cast<std::size_t>(sa.iSockaddrLength) < sizeof(sockaddr_in6)) {
    return false;
  }
  std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr)->sin6_addr,
              out.size());
  return true;
}

// SOCKADDR_INET is a union, so the family is compared first; with another family the bytes at
// sin6_addr would not be an IPv6 address.
bool same(const SOCKADDR_INET& sa, const address::Address& addr) {
  return sa.si_family == AF_INET6 && std::memcmp(&sa.Ipv6.sin6_addr, addr.data(), addr.size()) == 0;
}

// GetUnicastIpAddressTable allocates the table itself, so it has to go back through FreeMibTable
// and not through delete.
struct tableFree {
  void operator()(MIB_UNICASTIPADDRESS_TABLE* table) const { FreeMibTable(table); }
};

class ipHelper final : public IpConfig {
 public:
  Result<InterfaceRow> GetInterface(std::uint64_t luid) override {
    MIB_IPINTERFACE_ROW row;
    if (Status s = read(luid, row); !s) return s.error();
    return InterfaceRow{.nlMtu = row.NlMtu,
                        .useAutomaticMetric = row.UseAutomaticMetric != FALSE,
                        .metric = row.Metric,
                        .routerDiscoveryBehavior = static_cast<int>(row.RouterDiscoveryBehavior),
                        .dadTransmits = row.DadTransmits};
  }

  // Read again, so that every field the device does not set stays as the system has it.
  Status SetInterface(std::uint64_t luid, const InterfaceRow& settings) override {
    MIB_IPINTERFACE_ROW row;
    if (Status s = read(luid, row); !s) return s;
    row.NlMtu = settings.nlMtu;
    row.UseAutomaticMetric = settings.useAutomaticMetric ? TRUE : FALSE;
    row.Metric = settings.metric;
    row.RouterDiscoveryBehavior =
        static_cast<NL_ROUTER_DISCOVERY_BEHAVIOR>(settings.routerDiscoveryBehavior);
    row.DadTransmits = settings.dadTransmits;
    if (const DWORD rc = SetIpInterfaceEntry(&row); rc != NO_ERROR) {
      return SystemError("setting the interface's IPv6 settings", rc);
    }
    return {};
  }

  // Addresses already in place stay, without a new duplicate address detection.
  Status SetAddresses(std::uint64_t luid, std::span<const Prefix> prefixes) override {
    // Brings the interface to the given list in two passes: the first deletes what is not wanted
    // and marks what is already there, the second creates the rest. A failure returns midway with
    // the earlier changes in place; calling again with the same list picks up from there, as
    // matching entries are kept.
    MIB_UNICASTIPADDRESS_TABLE* raw = nullptr;
    if (const DWORD rc = GetUnicastIpAddressTable(AF_INET6, &raw); rc != NO_ERROR) {
      return SystemError("listing the IPv6 addresses", rc);
    }
    const std::unique_ptr<MIB_UNICASTIPADDRESS_TABLE, tableFree> table(raw);
    // With A/64 and B/64 wanted and A/64 and C/64 on the interface, the first pass sets present[0]
    // and deletes C/64, and the second pass creates only B/64.
    std::vector<bool> present(prefixes.size());
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
      // The table covers the IPv6 addresses of the whole system; without this test those of other
      // interfaces would be deleted.
      if (row.InterfaceLuid.Value != luid) continue;
      // A match needs both address and prefix length, so an address whose length changed is
      // deleted here and created anew below. Because deletions come first, the old entry is gone
      // by then.
      const auto kept = std::find_if(prefixes.begin(), prefixes.end(), [&](const Prefix& p) {
        return same(row.Address, p.addr) && row.OnLinkPrefixLength == p.bits;
      });
      if (kept != prefixes.end()) {
        present[static_cast<std::size_t>(kept - prefixes.begin())] = true;
      } else if (const DWORD rc = DeleteUnicastIpAddressEntry(&row); rc != NO_ERROR) {
        return SystemError("removing an IPv6 address", rc);
      }
    }
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      if (present[i]) continue;
      MIB_UNICASTIPADDRESS_ROW row = addressRow(luid, prefixes[i]);
      if (const DWORD rc = CreateUnicastIpAddressEntry(&row); rc != NO_ERROR) {
        return SystemError("adding an IPv6 address", rc);
      }
    }
    return {};
  }

  Result<std::vector<AdapterInfo>> Adapters() override {
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // A first guess of 16384 bytes. On ERROR_BUFFER_OVERFLOW the call writes the size it needs
    // into `size`, and the next attempt allocates that much.
    ULONG size = 16 << 10;
    // The list may grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      auto block = std::make_unique<unsigned char[]>(size);
      auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(block.get());
      const ULONG rc = GetAdaptersAddresses(AF_INET6, kFlags, nullptr, first, &size);
      // Finding no addresses gives an empty list, not a failure.
      if (rc == ERROR_NO_DATA) return std::vector<AdapterInfo>{};
      if (rc == ERROR_BUFFER_OVERFLOW) continue;
      if (rc != ERROR_SUCCESS) return SystemError("listing the network adapters", rc);
      std::vector<AdapterInfo> out;
      // The entries, names and socket addresses lie inside `block`, which is freed on return, so
      // what is kept is copied into `out`.
      for (const auto* it = first; it != nullptr; it = it->Next) {
        AdapterInfo& adapter = out.emplace_back();
        adapter.luid = it->Luid.Value;
        adapter.operStatus = static_cast<int>(it->OperStatus);
        adapter.friendlyName = utf8(it->FriendlyName);
        for (const auto* u = it->FirstUnicastAddress; u != nullptr; u = u->Next) {
          Prefix prefix{.bits = u->OnLinkPrefixLength};
          if (ipv6Of(u->Address, prefix.addr)) adapter.unicast.push_back(prefix);
        }
      }
      return out;
    }
    return SystemError("listing the network adapters", ERROR_BUFFER_OVERFLOW);
  }

  Status DeleteAddress(std::uint64_t luid, const Prefix& prefix) override {
    MIB_UNICASTIPADDRESS_ROW row = addressRow(luid, prefix);
    if (const DWORD rc = DeleteUnicastIpAddressEntry(&row); rc != NO_ERROR) {
      return SystemError("removing an IPv6 address", rc);
    }
    return {};
  }

 private:
  static Status read(std::uint64_t luid, MIB_IPINTERFACE_ROW& row) {
    // The initialiser has to run before the fields are set, since it overwrites the row. Family
    // and LUID together then select the entry that GetIpInterfaceEntry fills in.
    InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET6;
    row.InterfaceLuid.Value = luid;
    if (const DWORD rc = GetIpInterfaceEntry(&row); rc != NO_ERROR) {
      return SystemError("reading the interface's IPv6 settings", rc);
    }
    return {};
  }

  // Preferred at once: the interface does no duplicate address detection.
  static MIB_UNICASTIPADDRESS_ROW addressRow(std::uint64_t luid, const Prefix& prefix) {
    MIB_UNICASTIPADDRESS_ROW row;
    // Fills in defaults, lifetimes included, for fields not set below; run any later, it would
    // undo those assignments.
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = luid;
    row.Address.si_family = AF_INET6;
    std::memcpy(&row.Address.Ipv6.sin6_addr, prefix.addr.data(), prefix.addr.size());
    row.OnLinkPrefixLength = prefix.bits;
    row.DadState = IpDadStatePreferred;
    return row;
  }
};

}  // namespace

std::unique_ptr<IpConfig> NewIpHelper() {
  return std::make_unique<ipHelper>();
}

}  // namespace ostrelld::tun
