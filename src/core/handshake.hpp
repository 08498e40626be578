// The link handshake: the first message each end of a new link sends. It carries the sender's
// Ed25519 public key and proves that the sender holds the matching private key and knows the
// network password, by signing BLAKE2b-512(key = password, public key). Both ends write first and
// then read; there is no initiator.
//
// Message (big-endian): 06 00 00 07, a 2-byte length of what follows, type-length-value entries
// (type 75: the 32-byte public key), then the 64-byte signature.
//
// Error kinds: the decoder's own failures are of the `handshakeError` category, one value per
// text, and carry that exact text. A category rather than `Failure::text` lets a caller tell a
// peer that failed the handshake from a transport failure by code (`Failure::is`) without
// comparing strings, and the texts stay the ones the user sees. The exchange's own failures wrap
// their cause with `Failure::wrap`; read errors (end of stream, time-out) pass through unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "corbel/actor/stream.hpp"
#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"

namespace ostrelld::core {

enum class handshakeError {
  invalidHandshake = 1,  // "invalid handshake": bad preamble or unknown entry type
  invalidLength,         // "invalid handshake length"
  invalidHashLength,     // "invalid hash length": no (or no 32-byte) public key to hash
  invalidPassword,       // "invalid password supplied": the digest refuses the password
  passwordMismatch,      // "password does not match remote side": the signature does not verify
};

}  // namespace ostrelld::core

template <>
struct std::is_error_code_enum<ostrelld::core::handshakeError> : std::true_type {};

namespace ostrelld::core {

// Named "handshakeError"; its message for a value is that value's exact text.
const std::error_category& handshake_category() noexcept;
std::error_code make_error_code(handshakeError e) noexcept;
// A failure of the given kind carrying its text.
corbel::types::Failure handshakeFailure(handshakeError e);

inline constexpr std::size_t kHandshakeHeaderSize = 6;  // preamble and length
inline constexpr std::size_t kHandshakeSignatureSize = 64;
// What this node sends: header, one key entry, signature.
inline constexpr std::size_t kHandshakeMessageSize = kHandshakeHeaderSize + 4 + 32 + 64;
// How long a new link may take to exchange handshakes before it is cut off.
inline constexpr std::chrono::seconds kHandshakeTimeout{6};

struct version_metadata {
  // The sender's Ed25519 public key; empty in a record about to be decoded.
  std::vector<std::uint8_t> publicKey;

  // The message for this record, signed with `secret` (seed, then public key). A password longer
  // than the digest takes (64 bytes) fails with the digest's error, a `publicKey` of other than 32
  // bytes with "invalid hash length".
  corbel::types::Result<std::vector<std::uint8_t>> encode(
      std::span<const std::uint8_t, corbel::types::kPrivateKeySize> secret,
      std::span<const std::uint8_t> password) const;

  // The decoder in two steps over bytes already read, so that it needs no stream: first the
  // header, which gives how many bytes follow (64 to 65535); then those bytes. On success
  // `publicKey` holds the sender's key; on failure the record is left as it was.
  static corbel::types::Result<std::size_t> decodeHeader(
      std::span<const std::uint8_t, kHandshakeHeaderSize> header);
  corbel::types::Status decodeBody(std::span<const std::uint8_t> body,
                                   std::span<const std::uint8_t> password);

  // Both steps over a stream: reads exactly the header, then exactly the length it gives. A read
  // error (end of stream, time-out) is returned unchanged.
  boost::asio::awaitable<corbel::types::Status> decode(corbel::actor::Stream& conn,
                                                       std::span<const std::uint8_t> password);
};

// The handshake on a new connection: sends this node's message, reads the peer's, and gives the
// peer's public key. Reads and writes share one deadline, `deadline` from the start, cleared on
// success. On a failed decode the connection is closed; on any failure the caller drops it. The
// caller awaits the result directly: `conn`, `secret` and `password` must outlive the call.
boost::asio::awaitable<corbel::types::Result<corbel::types::PublicKey>> exchangeHandshake(
    corbel::actor::Stream& conn,
    std::span<const std::uint8_t, corbel::types::kPrivateKeySize> secret,
    std::span<const std::uint8_t> password,
    std::chrono::steady_clock::duration deadline = kHandshakeTimeout);

}  // namespace ostrelld::core
