// The messages of a SOCKS5 client (RFC 1928) with user name and password authentication
// (RFC 1929), as plain functions over bytes: what the client sends, and checks of what the proxy
// answers. Every answer has a bounded size that is known from its first bytes, so the caller reads
// exactly that much and not one byte of the proxied stream behind it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/types/error.hpp"

namespace ostrelld::core::socks5 {

using Bytes = std::vector<std::uint8_t>;

// The proxy's answer to the greeting, and to the user name and password: two bytes each.
inline constexpr std::size_t kChoiceSize = 2;
inline constexpr std::size_t kAuthReplySize = 2;
// What is read of the reply to a connect request before its length is known: the header and the
// first byte of the bound address (a domain name's length).
inline constexpr std::size_t kReplyHeadSize = 5;
// The longest reply: the header, a domain name of 255 bytes with its length, the port.
inline constexpr std::size_t kMaxReplySize = 4 + 1 + 255 + 2;

enum class method : std::uint8_t { none = 0x00, password = 0x02 };

struct credentials {
  std::string user;  // not empty
  std::string password;
};

// Where the proxy connects to: a host name (which the proxy resolves) or an IP literal, and a port.
struct target {
  std::string host;
  std::uint16_t port = 0;
  std::string String() const;
};

// "host:port" or "[v6]:port".
corbel::types::Result<target> parseTarget(std::string_view text);

// The methods offered: no authentication, and user name and password when there are credentials.
Bytes greeting(bool withPassword);
// The method the proxy chose, which must be one that was offered.
corbel::types::Result<method> parseChoice(std::span<const std::uint8_t, kChoiceSize> answer,
                                          bool offeredPassword);

corbel::types::Result<Bytes> passwordRequest(const credentials& auth);
corbel::types::Status parseAuthReply(std::span<const std::uint8_t, kAuthReplySize> answer);

// CONNECT to the target: a name goes as a domain name, an IP literal as an address.
corbel::types::Result<Bytes> connectRequest(const target& to);
// The whole length of the reply that starts with `head`, from 8 to kMaxReplySize; fails when
// the reply is malformed or reports that the proxy could not connect.
corbel::types::Result<std::size_t> replyLength(std::span<const std::uint8_t, kReplyHeadSize> head);

}  // namespace ostrelld::core::socks5
