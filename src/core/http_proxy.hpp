// The HTTP proxy a WebSocket dial goes through, as the process environment names it: ws dials use
// `http_proxy`, wss dials `https_proxy` (the lower-case name first, then the upper-case one), and
// `no_proxy` (or `NO_PROXY`) exempts destinations. The tunnel is always an HTTP CONNECT to the
// destination's address.
//
// Forms understood:
// - a proxy: "http://[user:password@]host:port", or "host:port" (read as http://); without a port,
//   80. Any other scheme is refused when dialling ("proxy scheme %q not supported").
// - no_proxy: entries separated by commas or white space; "*" exempts everything; an IP address
//   exempts that address, an address with a prefix length ("10.0.0.0/8") the addresses inside;
//   a name exempts itself and every name below it ("example.org" and ".example.org" both exempt
//   example.org and a.example.org); an entry with ":port" exempts only that port. Names compare
//   case-insensitively. A dial is exempt when either the host name written in its URI or the
//   address it goes to is.
// Unlike some HTTP clients, loopback destinations are not exempt by themselves: list them in
// no_proxy when they should be.
#pragma once

#include <optional>
#include <string>

#include "corbel/types/error.hpp"

namespace ostrelld::core {

struct proxyEnvironment {
  std::string httpProxy, httpsProxy, noProxy;
  // Read from the process environment.
  static proxyEnvironment fromProcess();
};

struct httpProxy {
  std::string host;           // name or address, without brackets
  std::string port;           // decimal
  std::string authorization;  // "Basic ..." when the proxy URL has user information
  std::string text;           // the proxy URL without its password, for error texts
};

// The proxy for a dial to `ip`:`port` (an address) named `hostname` in its URI, over TLS when
// `secure`; nothing when none is configured or the destination is exempt.
std::optional<corbel::types::Result<httpProxy>> proxyFor(const proxyEnvironment& env, bool secure,
                                                         const std::string& hostname,
                                                         const std::string& ip, std::uint16_t port);

// Whether `no_proxy` exempts `host` (a name or an address) at `port`.
bool noProxyExempts(const std::string& noProxy, const std::string& host, std::uint16_t port);

}  // namespace ostrelld::core
