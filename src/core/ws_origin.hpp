// Which browsers' pages may open a link on a WebSocket listener: the Origin check of a ws listen
// URI's upgrade requests. No Beast here, so that the rule is tested on its own.
//
// The rule, from the listen URI's query:
// - every non-empty `origin` value is a pattern, in order; a value of exactly "*" switches the
//   check off (and drops the patterns before it);
// - a request without an Origin header passes (it comes from no browser page);
// - a request whose Origin's host (host[:port], as written in the Origin) equals its Host header,
//   compared case-insensitively, passes: the same-origin rule, which holds with or without
//   patterns;
// - otherwise it passes only if a pattern matches: a case-insensitive glob ('*' any run of
//   characters other than '/', '?' any one character) over the Origin's host[:port], or over
//   scheme://host[:port] when the pattern itself has a scheme ("https://*.example.org").
// A refused request is answered 403 with the text of the refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/uri.hpp"

namespace ostrelld::core {

struct wsAcceptOptions {
  std::vector<std::string> originPatterns;
  bool anyOrigin = false;  // "*": every origin passes
};

// The accept options of a ws listen URI.
wsAcceptOptions wsAcceptOptionsFrom(const URI& uri);

// Why a request with Origin `origin` (empty when absent) and Host `host` is refused, or nothing.
std::optional<std::string> checkOrigin(const wsAcceptOptions& options, std::string_view origin,
                                       std::string_view host);

// The glob above, already lower-cased on both sides.
bool originPatternMatches(std::string_view pattern, std::string_view text);

}  // namespace ostrelld::core
