/*
 * Parse cuts the text into parts from the outside in: fragment, query, scheme, path, user
 * information, then host. The parts are stored undecoded, so the text methods can join them again
 * as they were written; percent-decoding happens only when Query or User is called. Hostname
 * relies on SplitHostPort, because `host` still holds the port and any brackets. Parse failures
 * quote their input through RedactPassword, which scans plain text by itself and so also works on
 * input that Parse refuses.
 */
#include "src/core/uri.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;

namespace {

Failure parseError(std::string_view text, std::string_view reason) {
  return Failure::text(fmt::format("parse \"{}\": {}", RedactPassword(text), reason));
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// -1 marks a character that is no hex digit; unescape tests for it before combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes, and in a query '+' for a space.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace = true) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      // Both digits must be there: "%4" ends too early (0 + 2 >= 2), while "%41" passes and gives
      // 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step skips the '%'.
      i += 2;
    }
  }
  return out;
}

// The cast to unsigned char matters: the <cctype> functions are undefined for negative values,
// which a plain char can hold for bytes above 0x7f.
std::string caseMapped(std::string s, int (*map)(int)) {
  for (char& c : s) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<URI> URI::Parse(std::string_view text) {
  // Without the cast, bytes above 0x7f could be negative and count as control characters, refusing
  // UTF-8 text.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return parseError(text, "invalid control character in URL");
  }
  URI u;
  std::string_view rest = text;
  // The fragment goes first and is dropped, so a '?' behind a '#' starts no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || !validScheme(rest.substr(0, colon))) {
    return parseError(text, "missing protocol scheme");
  }
  u.scheme = std::string(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    // No authority (e.g. "unix:/path"): everything is the path.
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  const auto slash = rest.find('/');
  // Without a slash the count is npos, which takes all of the rest, and `path` stays empty.
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last '@' separates, so a password may hold one: "u:p@q@h" gives userinfo "u:p@q" and host
  // "h".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
    const auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return parseError(text, fmt::format("invalid port \"{}\" after host", after));
    }
  }
  // A port, when there is one, is decimal digits only.
  const auto portColon = authority.rfind(':');
  const auto bracket = authority.rfind(']');
  // A colon inside brackets belongs to the address: in "[::1]" the last colon stands before the
  // ']' and no port is checked, in "[::1]:80" it stands after it.
  if (portColon != std::string_view::npos &&
      (bracket == std::string_view::npos || portColon > bracket)) {
    const auto port = authority.substr(portColon + 1);
    // all_of is true for an empty range, so "host:" passes and keeps its colon in `host`.
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c));
    });
    // Two different colons without brackets mean a bare IPv6 address such as "::1", whose last
    // group can't be told from a port.
    const bool unbracketedV6 =
        bracket == std::string_view::npos && authority.find(':') != portColon;
    if (!digits || unbracketedV6) {
      return parseError(text,
                        fmt::format("invalid port \"{}\" after host", authority.substr(portColon)));
    }
  }
  u.host = std::string(authority);
  return u;
}

std::map<std::string, std::vector<std::string>> URI::Query() const {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped '&' or '=' stays part of its name or value.
    // Without '=' the whole pair is the name and its value is empty; "a=b=c" gives "b=c" for "a".
    auto key = unescape(pair.substr(0, eq));
    if (!key) continue;
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // A value with a broken escape stays as written, so that the option it sets is refused as
    // invalid instead of silently left out (a pinned key must never just disappear).
    auto value = unescape(raw);
    out[*key].push_back(value ? std::move(*value) : std::string(raw));
  }
  return out;
}

// Decodes the whole query on each call; for several keys, call Query once and keep the map.
std::string URI::QueryValue(const std::string& key) const {
  const auto query = Query();
  const auto it = query.find(key);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string URI::WithoutQuery() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  return out + host + path;
}

std::string URI::String() const {
  return rawQuery.empty() ? WithoutQuery() : WithoutQuery() + "?" + rawQuery;
}

std::string URI::Redacted() const {
  return RedactPassword(WithoutQuery());
}

// The first colon splits, before decoding, so a name can hold an escaped one: "a%3Ab:c" gives name
// "a:b" and password "c". '+' stays a plus here, and a part with a malformed escape is returned as
// written.
URI::UserInfo URI::User() const {
  const auto colon = userinfo.find(':');
  const auto decoded = [](std::string_view part) {
    auto plain = unescape(part, false);
    return plain ? std::move(*plain) : std::string(part);
  };
  if (colon == std::string::npos) return {decoded(userinfo), {}};
  return {decoded(std::string_view(userinfo).substr(0, colon)),
          decoded(std::string_view(userinfo).substr(colon + 1))};
}

std::string URI::Hostname() const {
  auto split = SplitHostPort(host);
  if (split) return split->host;
  // SplitHostPort also fails when there is merely no port, so "[::1]" still has to lose its
  // brackets here.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string URI::LowerScheme() const {
  return caseMapped(scheme, std::tolower);
}

std::string URI::UpperScheme() const {
  return caseMapped(scheme, std::toupper);
}

std::string RedactPassword(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const auto start = scheme + 3;
  // The authority ends where the parser ends it; its user information at its last '@'.
  const auto authority = text.substr(start, text.find_first_of("/?#", start) - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  return fmt::format("{}xxxxx{}", text.substr(0, start + colon + 1), text.substr(start + at));
}

// The port is not checked: it may be empty or hold something other than digits.
Result<HostPort> SplitHostPort(std::string_view address) {
  const auto fail = [&](std::string_view why) {
    return Failure::text(fmt::format("address {}: {}", address, why));
  };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The last colon must directly follow the ']': "[::1]:80" passes (4 + 1 = 5), "[::1]:80:90"
    // does not.
    if (close + 1 != colon) return fail("too many colons in address");
    out.host = std::string(address.substr(1, close - 1));
  } else {
    out.host = std::string(address.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  out.port = std::string(address.substr(colon + 1));
  return out;
}

// `host` must come without brackets, as SplitHostPort returns it; "[::1]" would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace ostrelld::core
