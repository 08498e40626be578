/*
 * Decides whether an upgrade request's Origin may use a listener. wsAcceptOptionsFrom turns the
 * listen URI's query into options, and checkOrigin applies them to one request, trying the
 * patterns only after the simpler reasons to pass. An empty result means accepted; a string is the
 * reason for refusal. checkOrigin lower-cases both sides before calling originPatternMatches,
 * which compares bytes exactly.
 */
#include "src/core/ws_origin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace ostrelld::core {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

}  // namespace

wsAcceptOptions wsAcceptOptionsFrom(const URI& uri) {
  wsAcceptOptions options;
  const auto query = uri.Query();
  const auto values = query.find("origin");
  if (values == query.end()) return options;
  for (const auto& value : values->second) {
    // An empty pattern would match the empty authority that checkOrigin gets from an Origin of
    // "null".
    if (value.empty()) continue;
    if (value == "*") {
      options.anyOrigin = true;
      options.originPatterns.clear();
      break;
    }
    options.originPatterns.push_back(value);
  }
  return options;
}

// For "*.ex" on "a.b.ex", the '*' first takes "a", fails at the 'b' after the dot, then grows
// until it holds "a.b" and the rest fits.
bool originPatternMatches(std::string_view pattern, std::string_view text) {
  // Iterative glob with one back-tracking point: the last '*' seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' ? text[t] != '/' : pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos && text[resume] != '/') {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::string> checkOrigin(const wsAcceptOptions& options, std::string_view origin,
                                       std::string_view host) {
  if (options.anyOrigin || origin.empty()) return std::nullopt;
  // scheme://authority[/...]: what a browser sends, "null" for an opaque origin.
  const auto schemeEnd = origin.find("://");
  std::string_view authority;
  std::string_view scheme;
  // "null" has no "://", so both views stay empty and the same-origin test below is skipped.
  if (schemeEnd != std::string_view::npos) {
    scheme = origin.substr(0, schemeEnd);
    authority = origin.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
  }
  if (!authority.empty() && equalFold(authority, host)) return std::nullopt;
  const std::string hostText = lower(authority);
  const std::string withScheme = lower(scheme) + "://" + hostText;
  for (const auto& pattern : options.originPatterns) {
    const bool hasScheme = pattern.find("://") != std::string::npos;
    if (originPatternMatches(lower(pattern), hasScheme ? withScheme : hostText)) {
      return std::nullopt;
    }
  }
  if (authority.empty()) {
    // {:?} quotes and escapes the header's text, so control characters in it don't reach the
    // message raw.
    return fmt::format("request Origin {:?} is not a valid URL with a host", origin);
  }
  return fmt::format("request Origin {:?} is not authorized for Host {:?}", origin, host);
}

}  // namespace ostrelld::core
