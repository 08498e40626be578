/*
 * Picks the HTTP proxy for an outgoing dial and decides which destinations bypass it. fromProcess
 * copies the environment into plain strings, and proxyFor works from that record: it selects the
 * setting for plain or TLS dials, asks noProxyExempts about both the host name and the address,
 * then parses the setting as a URI. The outcome has three forms: nothing for a direct dial, a
 * failure for an unusable setting, or a filled httpProxy. No connection is opened here.
 */
#include "src/core/http_proxy.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "src/core/uri.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;

namespace {

// A variable that is set but empty counts as unset, so an empty lower-case one falls through to
// the upper-case one.
std::string env(const char* lowerName, const char* upperName) {
  if (const char* v = std::getenv(lowerName); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(upperName); v != nullptr && *v != '\0') return v;
  return {};
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 0x7f become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string base64(const std::string& text) {
  // The length macro counts the terminating NUL, which the resize below cuts off: "a:b" reserves 5
  // bytes and returns "YTpi".
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

// "a.b/16" inside `prefix`.
bool inPrefix(const boost::asio::ip::address& ip, const std::string& entry) {
  const auto slash = entry.find('/');
  boost::system::error_code ec;
  auto net = boost::asio::ip::make_address(entry.substr(0, slash), ec);
  if (ec) return false;
  const int bits = std::atoi(entry.c_str() + slash + 1);
  auto bytesOf = [](const boost::asio::ip::address& a) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    const auto b = a.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  auto candidate = ip;
  if (candidate.is_v6() && candidate.to_v6().is_v4_mapped() && net.is_v4()) {
    candidate = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, candidate.to_v6());
  }
  // Past this line both byte vectors have the same length, so the bound on the prefix length
  // covers both.
  if (candidate.is_v4() != net.is_v4()) return false;
  const auto a = bytesOf(candidate), b = bytesOf(net);
  if (bits < 0 || static_cast<std::size_t>(bits) > a.size() * 8) return false;
  // Compares from the most significant bit: for /12, turns 8 to 11 test bits 7 to 4 of the second
  // byte. With /0 the loop does not run and every address of that family matches.
  for (int i = 0; i < bits; ++i) {
    const int bit = 7 - i % 8;
    if (((a[i / 8] >> bit) & 1) != ((b[i / 8] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

proxyEnvironment proxyEnvironment::fromProcess() {
  return {env("http_proxy", "HTTP_PROXY"), env("https_proxy", "HTTPS_PROXY"),
          env("no_proxy", "NO_PROXY")};
}

bool noProxyExempts(const std::string& noProxy, const std::string& host, std::uint16_t port) {
  const std::string name = lower(host);
  boost::system::error_code notAnAddress;
  // The error code doubles as a flag: when it is set the host is a name, and address or prefix
  // entries cannot match it.
  const auto ip = boost::asio::ip::make_address(name, notAnAddress);
  std::size_t at = 0;
  while (at < noProxy.size()) {
    const auto end = noProxy.find_first_of(", \t", at);
    std::string entry = lower(noProxy.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? noProxy.size() : end + 1;
    // Adjacent separators, as in "a, b", produce empty entries.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (!notAnAddress && inPrefix(ip, entry)) return true;
      continue;
    }
    // An optional ":port" (after "]" for a bracketed address, or after the only colon).
    std::string entryPort;
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) continue;
      // "[::1]:443" gives the port "443" and, below, the entry "::1".
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entryPort = entry.substr(entry.find(':') + 1);
      entry.resize(entry.find(':'));
    }
    // An entry without a port applies to all ports.
    if (!entryPort.empty() && entryPort != std::to_string(port)) continue;
    boost::system::error_code entryNotAnAddress;
    const auto entryIp = boost::asio::ip::make_address(entry, entryNotAnAddress);
    if (!entryNotAnAddress) {
      // Parsed addresses are compared, so "::1" also matches its long spelling "0:0:0:0:0:0:0:1".
      if (!notAnAddress && entryIp == ip) return true;
      continue;
    }
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The dot check keeps the match on a label boundary: "example.org" covers a.example.org but
    // not badexample.org.
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<Result<httpProxy>> proxyFor(const proxyEnvironment& env, bool secure,
                                          const std::string& hostname, const std::string& ip,
                                          std::uint16_t port) {
  const std::string& configured = secure ? env.httpsProxy : env.httpProxy;
  if (configured.empty()) return std::nullopt;
  // Tested before the setting is parsed, so a malformed proxy does not fail a dial to an exempt
  // destination.
  if (noProxyExempts(env.noProxy, hostname, port) || noProxyExempts(env.noProxy, ip, port)) {
    return std::nullopt;
  }
  const std::string text =
      configured.find("://") == std::string::npos ? "http://" + configured : configured;
  auto parsed = URI::Parse(text);
  if (!parsed) {
    // Quoted through RedactPassword because the setting may carry user information.
    return Result<httpProxy>(Failure::wrap(
        fmt::format("invalid proxy address {:?}", RedactPassword(configured)), parsed.error()));
  }
  if (parsed->LowerScheme() != "http") {
    return Result<httpProxy>(
        Failure::text(fmt::format("proxy scheme {:?} not supported", parsed->scheme)));
  }
  httpProxy proxy;
  // A host that does not split into host and port is taken to have no port.
  if (auto split = SplitHostPort(parsed->host)) {
    proxy.host = split->host;
    proxy.port = split->port;
  } else {
    proxy.host = parsed->Hostname();
    proxy.port = "80";
  }
  if (proxy.host.empty()) {
    return Result<httpProxy>(
        Failure::text(fmt::format("invalid proxy address {:?}", RedactPassword(configured))));
  }
  // The user name decides: without one no authorization is set, even if a password is present.
  // Name "u" with password "p" encodes "u:p".
  if (auto user = parsed->User(); !user.name.empty()) {
    proxy.authorization = "Basic " + base64(user.name + ":" + user.password);
  }
  proxy.text = parsed->Redacted();
  return Result<httpProxy>(std::move(proxy));
}

}  // namespace ostrelld::core
