/*
 * Builds the client's messages of a SOCKS5 handshake and checks the proxy's answers, without doing
 * any I/O itself. A target comes from parseTarget; then greeting pairs with parseChoice,
 * passwordRequest with parseAuthReply when a password was chosen, and connectRequest with
 * replyLength. Nothing is kept between the calls, so the caller must give parseChoice the same
 * password flag it gave greeting. Bad input and refusals come back as errors.
 */
#include "src/core/socks5.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "src/core/uri.hpp"

namespace ostrelld::core::socks5 {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kPasswordVersion = 1;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kIPv4 = 1, kDomainName = 3, kIPv6 = 4;
constexpr std::size_t kMaxField = 255;  // a length byte's reach

Failure error(std::string_view what) {
  return Failure::text(fmt::format("socks5: {}", what));
}

// Run before the other bytes of an answer are read, since they mean nothing in another protocol
// version.
Status versionIs(std::uint8_t got, std::uint8_t want, std::string_view answering) {
  if (got == want) return {};
  return error(fmt::format("proxy answered {} with version {}, not {}", answering, got, want));
}

// A domain name goes with a length byte.
Status checkHost(const std::string& host) {
  if (host.empty()) return error("target has no host");
  if (host.size() > kMaxField) return error("target host is longer than 255 bytes");
  return {};
}

std::string_view replyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

// The cast keeps the low eight bits only, so callers must check the size against kMaxField first:
// 256 bytes would go out with length 0.
void appendField(Bytes& out, std::string_view field) {
  out.push_back(static_cast<std::uint8_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

std::string target::String() const {
  return JoinHostPort(host, std::to_string(port));
}

Result<target> parseTarget(std::string_view text) {
  if (text.empty()) return error("no target: the URI's path must name host:port");
  auto split = SplitHostPort(text);
  if (!split) return Failure::wrap("socks5: target", std::move(split).error());
  target out{split->host, 0};
  const auto& digits = split->port;
  const auto [end, parsed] =
      std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
  // from_chars fails on an empty port and on one too large for 16 bits, such as 70000; the end
  // check catches trailing text, as in "80x", where parsing stops at the x.
  if (parsed != std::errc() || end != digits.data() + digits.size() || out.port == 0) {
    return error(fmt::format("target {}: invalid port", text));
  }
  if (auto host = checkHost(out.host); !host) return host.error();
  return out;
}

Bytes greeting(bool withPassword) {
  if (withPassword) {
    // Version, number of methods, then the methods: 5, 2, 0, 2 here and 5, 1, 0 without a
    // password.
    return {kVersion, 2, static_cast<std::uint8_t>(method::none),
            static_cast<std::uint8_t>(method::password)};
  }
  return {kVersion, 1, static_cast<std::uint8_t>(method::none)};
}

Result<method> parseChoice(std::span<const std::uint8_t, kChoiceSize> answer,
                           bool offeredPassword) {
  if (auto version = versionIs(answer[0], kVersion, "the greeting"); !version) {
    return version.error();
  }
  const auto chosen = answer[1];
  if (chosen == static_cast<std::uint8_t>(method::none)) return method::none;
  // A password method chosen without being offered falls through to the last error, so the caller
  // is not told to send credentials it lacks.
  if (chosen == static_cast<std::uint8_t>(method::password) && offeredPassword) {
    return method::password;
  }
  if (chosen == kNoAcceptableMethod) {
    return error(offeredPassword ? "proxy accepts neither no authentication nor a password"
                                 : "proxy requires authentication: give user:password@ in the URI");
  }
  return error(fmt::format("proxy chose authentication method {}, which was not offered", chosen));
}

Result<Bytes> passwordRequest(const credentials& auth) {
  if (auth.user.empty()) return error("empty user name");
  if (auth.user.size() > kMaxField) return error("user name is longer than 255 bytes");
  if (auth.password.size() > kMaxField) return error("password is longer than 255 bytes");
  // User "ab" with password "c" gives 1, 2, 'a', 'b', 1, 'c'. An empty password is let through and
  // goes as a lone length byte of 0.
  Bytes out{kPasswordVersion};
  appendField(out, auth.user);
  appendField(out, auth.password);
  return out;
}

Status parseAuthReply(std::span<const std::uint8_t, kAuthReplySize> answer) {
  if (auto version = versionIs(answer[0], kPasswordVersion, "the user name and password");
      !version) {
    return version;
  }
  if (answer[1] != 0) {
    return error(fmt::format("proxy refused the user name and password (status {})", answer[1]));
  }
  return {};
}

Result<Bytes> connectRequest(const target& to) {
  if (auto host = checkHost(to.host); !host) return host.error();
  Bytes out{kVersion, kConnect, 0};
  boost::system::error_code notAnAddress;
  const auto ip = boost::asio::ip::make_address(to.host, notAnAddress);
  // Failing to parse as an IP literal is no error here: it only means that the host is a name.
  if (notAnAddress) {
    out.push_back(kDomainName);
    appendField(out, to.host);
  } else if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    out.push_back(kIPv4);
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    const auto bytes = ip.to_v6().to_bytes();
    out.push_back(kIPv6);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // High byte first: port 443 goes as 1, 187.
  out.push_back(static_cast<std::uint8_t>(to.port >> 8));
  out.push_back(static_cast<std::uint8_t>(to.port & 0xff));
  return out;
}

Result<std::size_t> replyLength(std::span<const std::uint8_t, kReplyHeadSize> head) {
  if (auto version = versionIs(head[0], kVersion, "the connect request"); !version) {
    return version.error();
  }
  // Checked ahead of the address, so a refusal is reported whatever address type comes with it.
  if (const auto code = head[1]; code != 0) {
    return error(fmt::format("proxy could not connect: {} ({})", replyText(code), code));
  }
  // The reserved byte is not checked: nothing depends on it.
  constexpr std::size_t kFixed = 4 + 2;  // the header and the port around the address
  switch (head[3]) {
    case kIPv4:
      return kFixed + 4;
    case kIPv6:
      return kFixed + 16;
    case kDomainName:
      if (head[4] == 0) return error("proxy's reply has an empty domain name");
      // head[4] is the name's length here, but already the first address byte for the IP types. A
      // name of 11 bytes makes 6 + 1 + 11 = 18 in all, the five bytes of the head included.
      return kFixed + 1 + head[4];
    default:
      return error(fmt::format("proxy's reply has unknown address type {}", head[3]));
  }
}

}  // namespace ostrelld::core::socks5
