// Peer and listener URIs: scheme://[user[:password]@]host[:port][/path][?query]. Only what the
// links need is parsed; everything else is kept as written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/types/error.hpp"

namespace ostrelld::core {

struct URI {
  std::string scheme;    // as written; compare case-insensitively
  std::string userinfo;  // without the '@'
  std::string host;      // the authority without user information: host, or host:port
  std::string path;
  std::string rawQuery;

  // Errors carry the text `parse "<text>": <reason>`.
  static corbel::types::Result<URI> Parse(std::string_view text);

  // Every value of every query parameter, in order (percent-decoded). A parameter whose name has
  // a malformed escape is left out; a value with one is kept as written.
  std::map<std::string, std::vector<std::string>> Query() const;
  // The first value of `key`, or "".
  std::string QueryValue(const std::string& key) const;

  // The URI as text.
  std::string String() const;
  // Without the query.
  std::string WithoutQuery() const;
  // Without the query, and with any password in the user information shown as "xxxxx".
  std::string Redacted() const;
  // The user name and the password of the user information, percent-decoded; the password is
  // empty when there is none.
  struct UserInfo {
    std::string name, password;
  };
  UserInfo User() const;
  // The host of host:port; all of `host` when it has no port.
  std::string Hostname() const;
  std::string LowerScheme() const;
  std::string UpperScheme() const;
};

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// URI text, or anything that may hold some, with the password of its user information shown as
// "xxxxx": for log lines, which never show a password.
std::string RedactPassword(std::string_view text);

// "host:port" or "[v6]:port"; fails when the port is missing or the brackets are unbalanced.
corbel::types::Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", with brackets when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace ostrelld::core
