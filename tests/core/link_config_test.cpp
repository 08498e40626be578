// How a peer is configured and dialled: URI parsing, the per-peer query options and their
// durations, the address classes the dialling rules use, the TCP dialer's zone and source address
// on a named interface, and the choice of the addresses a peer is dialled at.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "corbel/actor/context.hpp"
#include "corbel/actor/pipe.hpp"
#include "corbel/types/logger.hpp"
#include "src/core/ip_rules.hpp"
#include "src/core/link_error.hpp"
#include "src/core/link_options.hpp"
#include "src/core/link_tcp.hpp"
#include "src/core/links.hpp"
#include "src/core/uri.hpp"
#include "tests/support/log_capture.hpp"

namespace ostrelld::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corbel::types::Failure;
using corbel::types::Result;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

asio::ip::address ip(const std::string& text) {
  return asio::ip::make_address(text);
}

// --- URIs ----------------------------------------------------------------------------------------

struct uriCase {
  std::string text;
  std::string scheme, userinfo, host, path, rawQuery;
  std::string withoutQuery, redacted, hostname;
};

TEST(URIParse, KeepsEveryPartAsWritten) {
  const std::vector<uriCase> cases = {
      {"tcp://1.2.3.4:5", "tcp", "", "1.2.3.4:5", "", "", "tcp://1.2.3.4:5", "tcp://1.2.3.4:5",
       "1.2.3.4"},
      {"tcp://[::1]:5?key=ab&key=cd", "tcp", "", "[::1]:5", "", "key=ab&key=cd", "tcp://[::1]:5",
       "tcp://[::1]:5", "::1"},
      {"socks://user:pw@proxy:1080/target:9", "socks", "user:pw", "proxy:1080", "/target:9", "",
       "socks://user:pw@proxy:1080/target:9", "socks://user:xxxxx@proxy:1080/target:9", "proxy"},
      {"sockstls://user@proxy:1080/target:9?x=1", "sockstls", "user", "proxy:1080", "/target:9",
       "x=1", "sockstls://user@proxy:1080/target:9", "sockstls://user@proxy:1080/target:9",
       "proxy"},
      {"unix:///tmp/s", "unix", "", "", "/tmp/s", "", "unix:///tmp/s", "unix:///tmp/s", ""},
      {"TLS://Peer.Example:443?sni=x", "TLS", "", "Peer.Example:443", "", "sni=x",
       "TLS://Peer.Example:443", "TLS://Peer.Example:443", "Peer.Example"},
      {"tcp://peer.example", "tcp", "", "peer.example", "", "", "tcp://peer.example",
       "tcp://peer.example", "peer.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto u = URI::Parse(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->String(), c.text);
    EXPECT_EQ(u->WithoutQuery(), c.withoutQuery);
    EXPECT_EQ(u->Redacted(), c.redacted);
    EXPECT_EQ(u->Hostname(), c.hostname);
  }
}

TEST(URIParse, SchemeCaseAndQueryValues) {
  const auto u = URI::Parse("TcP://[::1]:5?key=ab&sni=a%20b+c&key=cd&empty=");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->LowerScheme(), "tcp");
  EXPECT_EQ(u->UpperScheme(), "TCP");
  const auto query = u->Query();
  ASSERT_EQ(query.count("key"), 1u);
  EXPECT_THAT(query.at("key"), ElementsAre("ab", "cd"));
  EXPECT_EQ(u->QueryValue("key"), "ab");
  EXPECT_EQ(u->QueryValue("sni"), "a b c");
  EXPECT_EQ(u->QueryValue("empty"), "");
  EXPECT_EQ(u->QueryValue("missing"), "");
}

TEST(URIParse, RejectsMalformedText) {
  for (const std::string text : {"1.2.3.4:5", "//peer:5", "tcp://[::1", "tcp://[::1:5",
                                 "tcp://peer:abc", "tcp://peer:5x", "tcp://[::1]x:5"}) {
    SCOPED_TRACE(text);
    const auto u = URI::Parse(text);
    ASSERT_FALSE(u) << u->String();
    EXPECT_THAT(u.error().message(), StartsWith("parse \"" + text + "\": "));
  }
}

// Credentials for a proxy come decoded; a password is hidden wherever URI text reaches a log line,
// even text that does not parse.
TEST(URIParse, UserInfoDecodedAndPasswordsHidden) {
  const struct {
    std::string text;
    std::string user, password;
  } users[] = {
      {"socks://user:p%40ss%3A@proxy:1/t:2", "user", "p@ss:"},
      {"socks://us%20er@proxy:1/t:2", "us er", ""},
      {"socks://a+b:c+d@proxy:1", "a+b", "c+d"},  // '+' is a space only in a query
      {"socks://proxy:1/t:2", "", ""},
  };
  for (const auto& c : users) {
    SCOPED_TRACE(c.text);
    const auto user = URI::Parse(c.text)->User();
    EXPECT_EQ(user.name, c.user);
    EXPECT_EQ(user.password, c.password);
  }
  const struct {
    std::string text, redacted;
  } texts[] = {
      {"socks://u:secret@[::1", "socks://u:xxxxx@[::1"},
      {"socks://u:se@cret@proxy:1/t@x:2?k=a@b", "socks://u:xxxxx@proxy:1/t@x:2?k=a@b"},
      {"socks://u@proxy:1/t:2", "socks://u@proxy:1/t:2"},
      {"tcp://proxy:1/u:p@x", "tcp://proxy:1/u:p@x"},
      {"u:p@proxy:1", "u:p@proxy:1"},
  };
  for (const auto& c : texts) EXPECT_EQ(RedactPassword(c.text), c.redacted) << c.text;
  EXPECT_THAT(URI::Parse("socks://u:secret@[::1").error().message(),
              StartsWith("parse \"socks://u:xxxxx@[::1\": "));
}

struct splitCase {
  std::string address;
  std::string host, port;  // when it splits
  std::string reason;      // when it does not
};

TEST(SplitHostPort, HostAndPortOrTheReason) {
  const std::vector<splitCase> cases = {
      {"peer:80", "peer", "80", ""},
      {"1.2.3.4:80", "1.2.3.4", "80", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"peer:", "peer", "", ""},
      {"peer", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]:80:1", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto split = SplitHostPort(c.address);
    if (!c.reason.empty()) {
      ASSERT_FALSE(split) << split->host << " " << split->port;
      EXPECT_THAT(split.error().message(), EndsWith(c.reason));
      continue;
    }
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

// --- durations and options -----------------------------------------------------------------------

TEST(ParseDuration, UnitsFractionsSignsAndBounds) {
  using std::chrono::nanoseconds;
  const std::vector<std::pair<std::string, std::optional<nanoseconds>>> cases = {
      {"5s", 5s},
      {"1h30m", 90min},
      {"1m30s", 90s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2\xC2\xB5s", 2us},  // micro sign
      {"2\xCE\xBCs", 2us},  // Greek mu
      {"7ns", 7ns},
      {"1h1m1s1ms1us1ns", 3661001001001ns},
      {"-1s", -1s},
      {"+1s", 1s},
      {"-1.5h", -90min},
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"9223372036854775807ns", nanoseconds(9223372036854775807)},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"5", std::nullopt},
      {"1s5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1x", std::nullopt},
      {"1S", std::nullopt},
      {"1 s", std::nullopt},
      {"1s-1s", std::nullopt},
      {"10000000h", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = parseDuration(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->count() : 0);
    if (want) {
      EXPECT_EQ(got->count(), want->count());
    }
  }
}

keyArray keyOf(std::initializer_list<std::uint8_t> leading) {
  keyArray key{};
  std::copy(leading.begin(), leading.end(), key.begin());
  return key;
}

keyArray countingKey(std::uint8_t first) {
  keyArray key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

std::string hexOf(const keyArray& key, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", key[i]);
  return out;
}

struct optionsCase {
  std::string uri;
  std::string error;  // the link error, when parsing fails
  std::set<keyArray> keys = {};
  std::chrono::nanoseconds maxBackoff = 4096s;
  std::string sni = "";
};

TEST(ParseLinkOptions, KeysBackoffAndServerName) {
  const keyArray full = countingKey(1);
  const std::string fullHex = hexOf(full, 32);
  keyArray half{};
  std::copy_n(full.begin(), 16, half.begin());
  const std::string invalidKey = "pinned public key is invalid";
  const std::string invalidBackoff = "max backoff duration invalid";

  const std::vector<optionsCase> cases = {
      {"tcp://1.2.3.4:5", ""},
      // The back-off cap: at least five seconds, only the first value counts.
      {"tcp://1.2.3.4:5?maxbackoff=4s", invalidBackoff},
      {"tcp://1.2.3.4:5?maxbackoff=4.999s", invalidBackoff},
      {"tcp://1.2.3.4:5?maxbackoff=-10s", invalidBackoff},
      {"tcp://1.2.3.4:5?maxbackoff=garbage", invalidBackoff},
      {"tcp://1.2.3.4:5?maxbackoff=5", invalidBackoff},
      {"tcp://1.2.3.4:5?maxbackoff=5s", "", {}, 5s},
      {"tcp://1.2.3.4:5?maxbackoff=1h30m", "", {}, 90min},
      {"tcp://1.2.3.4:5?maxbackoff=5s&maxbackoff=1s", "", {}, 5s},
      {"tcp://1.2.3.4:5?maxbackoff=", ""},
      // Pinned keys: hexadecimal of either case, padded with zeros or cut at 32 bytes.
      {"tcp://1.2.3.4:5?key=" + fullHex, "", {full}},
      {"tcp://1.2.3.4:5?key=" + hexOf(full, 16), "", {half}},
      {"tcp://1.2.3.4:5?key=" + fullHex + "ffff", "", {full}},
      {"tcp://1.2.3.4:5?key=ABcd", "", {keyOf({0xab, 0xcd})}},
      {"tcp://1.2.3.4:5?key=", "", {keyArray{}}},
      {"tcp://1.2.3.4:5?key=aa&key=bb&key=aa", "", {keyOf({0xaa}), keyOf({0xbb})}},
      {"tcp://1.2.3.4:5?key=abc", invalidKey},
      {"tcp://1.2.3.4:5?key=zz", invalidKey},
      {"tcp://1.2.3.4:5?key=0g", invalidKey},
      {"tcp://1.2.3.4:5?key=aa%20", invalidKey},
      // A broken escape refuses the option it sets; it never drops a pin or the others.
      {"tcp://1.2.3.4:5?key=%zz&maxbackoff=10s", invalidKey},
      {"tcp://1.2.3.4:5?maxbackoff=%zz", invalidBackoff},
      {"tcp://1.2.3.4:5?%zz=1&maxbackoff=10s", "", {}, 10s},
      {"tcp://1.2.3.4:5?key=aa&key=xyz1", invalidKey},
      // The server name: a name from `sni`, else the host when it is a name with a port.
      {"tls://1.2.3.4:443?sni=peer.example", "", {}, 4096s, "peer.example"},
      {"tls://host.example:443?sni=peer.example", "", {}, 4096s, "peer.example"},
      {"tls://host.example:443?sni=10.0.0.1", "", {}, 4096s, "host.example"},
      {"tls://host.example:443?sni=::1", "", {}, 4096s, "host.example"},
      {"tls://host.example:443?sni=", "", {}, 4096s, "host.example"},
      {"tls://host.example:443", "", {}, 4096s, "host.example"},
      {"tls://1.2.3.4:443?sni=10.0.0.1", ""},
      {"tls://[2001:db8::1]:443", ""},
      {"tls://host.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto u = URI::Parse(c.uri);
    ASSERT_TRUE(u) << u.error().message();
    const auto options = parseLinkOptions(*u);
    if (!c.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(options) << options.error().message();
    EXPECT_EQ(options->pinnedEd25519Keys, c.keys);
    EXPECT_EQ(options->maxBackoff, c.maxBackoff);
    EXPECT_EQ(options->tlsSNI, c.sni);
    EXPECT_EQ(options->priority, 0);
  }
}

// --- address classes -----------------------------------------------------------------------------

struct classCase {
  std::string ip;
  bool global, linkLocal, v4, unspecified, multicast;
};

TEST(IPRules, AddressClasses) {
  const std::vector<classCase> cases = {
      // ip                     global linkLocal v4    unspec multicast
      {"1.2.3.4", true, false, true, false, false},
      {"192.0.2.1", true, false, true, false, false},
      {"169.254.1.1", false, true, true, false, false},
      {"127.0.0.1", false, false, true, false, false},
      {"0.0.0.0", false, false, true, true, false},
      {"224.0.0.1", false, false, true, false, true},
      {"239.255.255.250", false, false, true, false, true},
      {"255.255.255.255", false, false, true, false, false},
      {"::ffff:1.2.3.4", true, false, true, false, false},
      {"::ffff:169.254.1.1", false, true, true, false, false},
      {"::ffff:127.0.0.1", false, false, true, false, false},
      {"::ffff:0.0.0.0", false, false, true, true, false},
      {"::ffff:224.0.0.1", false, false, true, false, true},
      {"::ffff:255.255.255.255", false, false, true, false, false},
      {"2001:db8::1", true, false, false, false, false},
      {"fd00::2", true, false, false, false, false},
      {"6000::1", true, false, false, false, false},
      {"fe80::1", false, true, false, false, false},
      {"febf::1", false, true, false, false, false},
      {"fec0::1", true, false, false, false, false},
      {"::1", false, false, false, false, false},
      {"::", false, false, false, true, false},
      {"ff02::1", false, false, false, false, true},
      {"ff01::1", false, false, false, false, true},
      {"ff0e::1", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto a = ip(c.ip);
    EXPECT_EQ(isGlobalUnicast(a), c.global);
    EXPECT_EQ(isLinkLocalUnicast(a), c.linkLocal);
    EXPECT_EQ(isIPv4(a), c.v4);
    EXPECT_EQ(isUnspecified(a), c.unspecified);
    EXPECT_EQ(isMulticast(a), c.multicast);
  }
}

TEST(IPRules, OverlayRangeIsSixThousandSlashSeven) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"6000::1", true},   {"61ff::1", true},          {"6100::", true},
      {"5fff::1", false},  {"6200::1", false},         {"e000::1", false},
      {"96.0.0.1", false}, {"::ffff:96.0.0.1", false}, {"::1", false},
  };
  for (const auto& [text, inside] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(inOverlayNetwork(ip(text)), inside);
  }
}

// --- the TCP dialer ------------------------------------------------------------------------------

// This machine's interfaces, read straight from the system.
struct hostInterface {
  std::string name;
  bool up = false;
  std::vector<asio::ip::address> addresses;  // in the system's order
};

std::vector<hostInterface> hostInterfaces() {
  std::vector<hostInterface> out;
  if (struct if_nameindex* names = if_nameindex(); names != nullptr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
      ifreq request{};
      std::memcpy(request.ifr_name, n->if_name,
                  std::min<std::size_t>(std::strlen(n->if_name), IFNAMSIZ - 1));
      const bool up =
          fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
      out.push_back({n->if_name, up, {}});
    }
    if (fd >= 0) ::close(fd);
    if_freenameindex(names);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    auto iface = std::find_if(out.begin(), out.end(),
                              [&](const hostInterface& i) { return i.name == it->ifa_name; });
    if (iface == out.end()) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr,
                  bytes.size());
      iface->addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr,
                  bytes.size());
      iface->addresses.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  freeifaddrs(list);
  return out;
}

bool v4Global(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  const auto v = a.to_v4().to_uint();
  return (v >> 24) != 127 && (v >> 24) != 0 && (v >> 16) != 0xa9fe && (v >> 28) != 0xe &&
         v != 0xffffffffu;
}

bool v6Global(const asio::ip::address& a) {
  if (!a.is_v6()) return false;
  const auto v6 = a.to_v6();
  return !v6.is_loopback() && !v6.is_unspecified() && !v6.is_link_local() && !v6.is_multicast() &&
         !v6.is_v4_mapped();
}

bool v6LinkLocal(const asio::ip::address& a) {
  return a.is_v6() && a.to_v6().is_link_local();
}

std::optional<asio::ip::address> firstWhere(const hostInterface& iface,
                                            bool (*pred)(const asio::ip::address&)) {
  for (const auto& a : iface.addresses) {
    if (pred(a)) return a;
  }
  return std::nullopt;
}

struct dialerCase {
  std::string ip;
  std::string zone;              // the destination's zone before the call
  std::string sintf;             // the source interface
  std::string error;             // when it fails
  std::string destination = "";  // the destination as text afterwards
};

TEST(LinkTCPDialerFor, ZoneAndErrorsWithoutASourceAddress) {
  // Every rule below that names "lo" needs it up with loopback addresses only.
  const auto interfaces = hostInterfaces();
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                               [](const hostInterface& i) { return i.name == "lo"; });
  if (lo == interfaces.end() || !lo->up ||
      !std::all_of(lo->addresses.begin(), lo->addresses.end(),
                   [](const asio::ip::address& a) { return a.is_loopback(); })) {
    GTEST_SKIP() << "lo is missing, down or has addresses other than loopback ones";
  }

  const std::string needsZone = "link-local address requires a zone";
  const std::vector<dialerCase> cases = {
      {"fe80::1", "", "", needsZone},
      {"169.254.1.1", "", "", needsZone},
      {"::ffff:169.254.1.1", "", "", needsZone},
      {"fe80::1", "eth9", "", "", "[fe80::1%eth9]:9"},
      {"fe80::1", "", "lo", "", "[fe80::1%lo]:9"},
      {"fe80::1", "eth9", "lo", "", "[fe80::1%lo]:9"},
      // An interface that is missing does not matter once a link-local destination has a zone.
      {"fe80::1", "", "nosuch0", "", "[fe80::1%nosuch0]:9"},
      {"192.0.2.1", "", "", "", "192.0.2.1:9"},
      {"2001:db8::1", "", "", "", "[2001:db8::1]:9"},
      {"192.0.2.1", "", "nosuch0", "interface \"nosuch0\" not found"},
      {"2001:db8::1", "", "nosuch0", "interface \"nosuch0\" not found"},
      {"192.0.2.1", "", "lo", "no suitable source address found on interface \"lo\""},
      {"2001:db8::1", "", "lo", "no suitable source address found on interface \"lo\""},
      {"127.0.0.1", "", "lo", "no suitable source address found on interface \"lo\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " zone=" + c.zone + " sintf=" + c.sintf);
    tcpAddr destination{ip(c.ip), 9, c.zone};
    const auto dialer = linkTCP::dialerFor(destination, c.sintf);
    if (!c.error.empty()) {
      ASSERT_FALSE(dialer);
      EXPECT_EQ(dialer.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(dialer) << dialer.error().message();
    EXPECT_EQ(destination.String(), c.destination);
    EXPECT_EQ(dialer->timeout, 5s);
    EXPECT_FALSE(dialer->local) << dialer->local->String();
  }
}

TEST(LinkTCPDialerFor, InterfaceThatIsDownRefusesEveryDestination) {
  const auto interfaces = hostInterfaces();
  const auto down = std::find_if(interfaces.begin(), interfaces.end(),
                                 [](const hostInterface& i) { return !i.up; });
  if (down == interfaces.end()) GTEST_SKIP() << "no interface here is down";
  for (const std::string destinationIP : {"192.0.2.1", "2001:db8::1", "fe80::1"}) {
    SCOPED_TRACE(destinationIP);
    tcpAddr destination{ip(destinationIP), 9, {}};
    const auto dialer = linkTCP::dialerFor(destination, down->name);
    ASSERT_FALSE(dialer);
    EXPECT_EQ(dialer.error().message(), "interface \"" + down->name + "\" is not up");
  }
}

TEST(LinkTCPDialerFor, SourceAddressMatchesTheDestinationsFamilyAndScope) {
  // An interface that is up with a global IPv4, a global IPv6 and a link-local IPv6 address.
  const auto interfaces = hostInterfaces();
  const auto dual = std::find_if(interfaces.begin(), interfaces.end(), [](const hostInterface& i) {
    return i.up && firstWhere(i, v4Global) && firstWhere(i, v6Global) && firstWhere(i, v6LinkLocal);
  });
  if (dual == interfaces.end()) GTEST_SKIP() << "no interface here has addresses of every kind";
  const auto v4 = *firstWhere(*dual, v4Global);
  const auto v6 = *firstWhere(*dual, v6Global);
  const auto linkLocal = *firstWhere(*dual, v6LinkLocal);

  const std::vector<std::pair<std::string, asio::ip::address>> cases = {
      {"192.0.2.1", v4},        {"198.51.100.7", v4},
      {"::ffff:192.0.2.1", v4},  // IPv4-mapped counts as IPv4
      {"2001:db8::1", v6},      {"fe80::1", linkLocal},
  };
  for (const auto& [destinationIP, source] : cases) {
    SCOPED_TRACE(destinationIP + " on " + dual->name);
    tcpAddr destination{ip(destinationIP), 9, {}};
    const auto dialer = linkTCP::dialerFor(destination, dual->name);
    ASSERT_TRUE(dialer) << dialer.error().message();
    ASSERT_TRUE(dialer->local);
    EXPECT_EQ(dialer->local->ip, source);
    EXPECT_EQ(dialer->local->port, 0);
    EXPECT_EQ(dialer->local->zone, dual->name);
  }
}

// --- choosing the addresses to dial --------------------------------------------------------------

struct dialCall {
  std::string host;
  std::string ip;
  std::uint16_t port;
  friend bool operator==(const dialCall&, const dialCall&) = default;
  friend std::ostream& operator<<(std::ostream& out, const dialCall& c) {
    return out << "(" << c.host << ", " << c.ip << ", " << c.port << ")";
  }
};

asio::awaitable<void> collect(links& manager, URI uri, links::dialFunction dial,
                              std::optional<Result<StreamPtr>>& out) {
  auto choosing = manager.findSuitableIP(std::move(uri), std::move(dial));
  auto result = co_await std::move(choosing);
  out.emplace(std::move(result));
}

class FindSuitableIP : public ::testing::Test {
 protected:
  struct outcome {
    std::optional<Result<StreamPtr>> result;
    std::vector<dialCall> calls;
  };

  outcome choose(const std::string& uriText, bool refuse) {
    const auto uri = URI::Parse(uriText);
    EXPECT_TRUE(uri) << uri.error().message();
    if (!uri) return {};
    return choose(*uri, refuse);
  }

  // Chooses for `uri` with a dial function that records its calls and either connects or fails
  // with "refused by <ip>".
  outcome choose(const URI& uri, bool refuse) {
    outcome out;
    links::dialFunction dial = [this, &out, refuse](
                                   std::string host, asio::ip::address address,
                                   std::uint16_t port) -> asio::awaitable<Result<StreamPtr>> {
      out.calls.push_back({host, address.to_string(), port});
      if (refuse) co_return Failure::text("refused by " + address.to_string());
      co_return corbel::actor::make_pipe(io_).first;
    };
    std::exception_ptr thrown;
    asio::co_spawn(io_, collect(*manager_, uri, std::move(dial), out.result),
                   [&thrown](std::exception_ptr e) { thrown = e; });
    io_.restart();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!out.result && !thrown && std::chrono::steady_clock::now() < limit) {
      io_.run_one_for(10ms);
    }
    EXPECT_FALSE(thrown);
    EXPECT_TRUE(out.result) << "no answer within 10 s";
    return out;
  }

  void TearDown() override { ctx_->cancel(); }

  asio::io_context io_;
  ostrelld::testing::LogCapture log_;
  std::shared_ptr<corbel::actor::Context> ctx_ = corbel::actor::Context::root();
  std::unique_ptr<links> manager_ =
      std::make_unique<links>(io_, linkEnvironment{ctx_, {}, {}, {}, &log_.log(), nullptr});
};

struct chooseCase {
  std::string uri;
  bool refuse;
  std::vector<dialCall> calls;
  std::string error;  // the error, when it fails
  std::vector<std::string> logged = {};
};

TEST_F(FindSuitableIP, DialsUsableAddressesAndLogsFailures) {
  const std::string none = "peer has no suitable addresses";
  const std::vector<chooseCase> cases = {
      // Unusable: the overlay's own range, multicast of any scope, unspecified.
      {"tcp://[6000::1]:9", false, {}, none},
      {"tcp://[61ff::1]:9", false, {}, none},
      {"tcp://[ff02::1]:9", false, {}, none},
      {"tcp://[ff01::1]:9", false, {}, none},
      {"tcp://224.0.0.1:9", false, {}, none},
      {"tcp://[::]:9", false, {}, none},
      {"tcp://0.0.0.0:9", false, {}, none},
      // Usable literals are dialled as they are.
      {"tcp://127.0.0.1:9", false, {{"127.0.0.1", "127.0.0.1", 9}}, ""},
      {"tcp://[::1]:65535", false, {{"::1", "::1", 65535}}, ""},
      {"tcp://[5fff::1]:9", false, {{"5fff::1", "5fff::1", 9}}, ""},
      // A failed dial is logged with the URI, its password hidden and its query removed.
      {"tcp://127.0.0.1:9",
       true,
       {{"127.0.0.1", "127.0.0.1", 9}},
       "refused by 127.0.0.1",
       {"Dialing tcp://127.0.0.1:9 error: refused by 127.0.0.1"}},
      {"tcp://user:secret@127.0.0.1:9?key=ab",
       true,
       {{"127.0.0.1", "127.0.0.1", 9}},
       "refused by 127.0.0.1",
       {"Dialing tcp://user:xxxxx@127.0.0.1:9 error: refused by 127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto before = log_.lines().size();
    const auto got = choose(c.uri, c.refuse);
    ASSERT_TRUE(got.result);
    EXPECT_EQ(got.calls, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(*got.result) << got.result->error().message();
      EXPECT_NE(**got.result, nullptr);
    } else {
      ASSERT_FALSE(*got.result);
      EXPECT_EQ(got.result->error().message(), c.error);
    }
    if (c.error == none) {
      EXPECT_TRUE(isLinkError(got.result->error(), linkErrorKind::noSuitableAddresses));
    }
    const auto lines = log_.lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        c.logged);
  }
}

TEST_F(FindSuitableIP, BadAuthorityFailsWithoutDialling) {
  // Built by hand: the URI parser already refuses some of these authorities.
  for (const std::string host : {"127.0.0.1:x", "127.0.0.1:", "127.0.0.1", "127.0.0.1:70000",
                                 "127.0.0.1:-1", "127.0.0.1: 9"}) {
    SCOPED_TRACE(host);
    const auto got = choose(URI{"tcp", "", host, "", ""}, false);
    ASSERT_TRUE(got.result);
    EXPECT_FALSE(*got.result);
    EXPECT_THAT(got.calls, IsEmpty());
  }
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(FindSuitableIP, NameIsDialledAtEveryResolvedAddressInOrder) {
  asio::ip::tcp::resolver resolver(io_);
  boost::system::error_code ec;
  const auto resolved = resolver.resolve("localhost", "", ec);
  if (ec || resolved.empty()) GTEST_SKIP() << "localhost does not resolve here";
  std::vector<dialCall> expected;
  std::vector<std::string> logged;
  for (const auto& entry : resolved) {
    const auto address = entry.endpoint().address().to_string();
    expected.push_back({"localhost", address, 9});
    logged.push_back("Dialing tcp://localhost:9 error: refused by " + address);
  }

  const auto got = choose("tcp://localhost:9", true);
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.calls, expected);
  ASSERT_FALSE(*got.result);
  EXPECT_EQ(got.result->error().message(), "refused by " + expected.back().ip);  // the last error
  EXPECT_EQ(log_.lines(), logged);

  const auto connected = choose("tcp://localhost:9", false);
  ASSERT_TRUE(connected.result);
  EXPECT_TRUE(*connected.result);
  EXPECT_EQ(connected.calls, std::vector<dialCall>{expected.front()});
}

}  // namespace
}  // namespace ostrelld::core
