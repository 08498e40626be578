/*
 * Builds, parses and checks the single message each end of a new link sends, and runs the exchange
 * over a stream. exchangeHandshake signs and writes this node's message, then lets a second
 * version_metadata record read the peer's: decode pulls in the fixed header, decodeHeader turns it
 * into a byte count, and decodeBody walks the entries and verifies the signature. Signing and
 * verifying both start from digestOf, so a differing password surfaces as a signature that does
 * not verify. The parsing steps work on spans and touch no stream; only the coroutines wait.
 */
#include "src/core/handshake.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "corbel/types/fatal.hpp"

namespace ostrelld::core {

namespace asio = boost::asio;
using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;

namespace {

constexpr std::array<std::uint8_t, 4> kPreamble = {0x06, 0x00, 0x00, 0x07};
constexpr std::uint16_t kEntryPublicKey = 75;
// Two bytes of type and two of length stand before each entry's value.
constexpr std::size_t kEntryHeaderSize = 4;
constexpr std::size_t kKeySize = corbel::types::kPublicKeySize;
constexpr std::size_t kDigestSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// libsodium takes bare pointers and cannot check buffer sizes, so a mismatch between its constants
// and the sizes used here has to stop the build.
static_assert(kDigestSize == 64);
static_assert(crypto_sign_BYTES == kHandshakeSignatureSize);
static_assert(crypto_sign_PUBLICKEYBYTES == kKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == corbel::types::kPrivateKeySize);

class HandshakeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "handshakeError"; }
  std::string message(int value) const override {
    switch (static_cast<handshakeError>(value)) {
      case handshakeError::invalidHandshake:
        return "invalid handshake";
      case handshakeError::invalidLength:
        return "invalid handshake length";
      case handshakeError::invalidHashLength:
        return "invalid hash length";
      case handshakeError::invalidPassword:
        return "invalid password supplied";
      case handshakeError::passwordMismatch:
        return "password does not match remote side";
    }
    // Reached only for a value outside the enumeration: 0 gives "handshakeError(0)". The switch
    // has no default, which lets a compiler warn when a new enumerator lacks a text.
    return "handshakeError(" + std::to_string(value) + ")";
  }
};

// The caller guarantees two bytes. The high byte comes first: 0x00 0x64 reads as 100.
std::uint16_t readU16(std::span<const std::uint8_t> b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

using Digest = std::array<std::uint8_t, kDigestSize>;

// BLAKE2b-512 of `key` with the password as the BLAKE2b key; nothing when the digest refuses the
// password (longer than 64 bytes).
std::optional<Digest> digestOf(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> password) {
  // An empty password passes and gives an unkeyed digest, so two ends without a password still
  // agree.
  if (password.size() > crypto_generichash_KEYBYTES_MAX) return std::nullopt;
  Digest d;
  if (crypto_generichash(d.data(), d.size(), key.data(), key.size(), password.data(),
                         password.size()) != 0) {
    return std::nullopt;
  }
  return d;
}

// Used for this node's own password in encode; decodeBody reports the same refusal as
// invalidPassword instead.
Failure digestRefusesPassword() {
  return Failure(std::make_error_code(std::errc::invalid_argument),
                 "BLAKE2b: key longer than 64 bytes");
}

// Fills `into` from the stream; any read error ends it unchanged.
asio::awaitable<Status> readExactly(corbel::actor::Stream& conn, std::span<std::uint8_t> into) {
  while (!into.empty()) {
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto reading = conn.read_some(into);
    auto n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    // A stream completes a read with at least one byte and never more than asked for.
    if (*n == 0 || *n > into.size()) corbel::types::fatal("stream read outside its buffer");
    // A short read only advances the span: a 6-byte header arriving as 2 and then 4 bytes takes
    // two turns.
    into = into.subspan(*n);
  }
  co_return Status::success();
}

}  // namespace

const std::error_category& handshake_category() noexcept {
  // Error codes compare their categories by address, so the whole program must share this one
  // object.
  static const HandshakeCategory category;
  return category;
}

// Found by argument-dependent lookup when a handshakeError converts to std::error_code, which the
// trait specialisation in the header permits.
std::error_code make_error_code(handshakeError e) noexcept {
  return {static_cast<int>(e), handshake_category()};
}

Failure handshakeFailure(handshakeError e) {
  const std::error_code code = make_error_code(e);
  return Failure(code, code.message());
}

Result<std::vector<std::uint8_t>> version_metadata::encode(
    std::span<const std::uint8_t, corbel::types::kPrivateKeySize> secret,
    std::span<const std::uint8_t> password) const {
  // Hashing comes before the size check, so when both the password and the key are unusable, the
  // password's error is the one returned.
  const auto digest = digestOf(publicKey, password);
  if (!digest) return digestRefusesPassword();
  if (publicKey.size() != kKeySize) return handshakeFailure(handshakeError::invalidHashLength);

  std::vector<std::uint8_t> out;
  out.reserve(kHandshakeMessageSize);
  out.insert(out.end(), kPreamble.begin(), kPreamble.end());
  appendU16(out, 0);  // the length, once known
  appendU16(out, kEntryPublicKey);
  appendU16(out, static_cast<std::uint16_t>(kKeySize));
  out.insert(out.end(), publicKey.begin(), publicKey.end());
  const std::size_t sigAt = out.size();
  out.resize(sigAt + kHandshakeSignatureSize);
  // The signed input is the 64-byte digest of key and password, not the message bytes, so filling
  // in the length afterwards leaves the signature valid.
  crypto_sign_detached(out.data() + sigAt, nullptr, digest->data(), digest->size(), secret.data());
  // Counts what follows the 6-byte header: 106 - 6 = 100, stored as 0x00 0x64.
  const auto length = static_cast<std::uint16_t>(out.size() - kHandshakeHeaderSize);
  out[4] = static_cast<std::uint8_t>(length >> 8);
  out[5] = static_cast<std::uint8_t>(length & 0xff);
  return out;
}

Result<std::size_t> version_metadata::decodeHeader(
    std::span<const std::uint8_t, kHandshakeHeaderSize> header) {
  // The preamble first: a stranger's bytes are refused before their length means anything.
  if (!std::equal(kPreamble.begin(), kPreamble.end(), header.begin())) {
    return handshakeFailure(handshakeError::invalidHandshake);
  }
  const std::size_t length = readU16(header.subspan<4, 2>());
  // A length of exactly 64 passes here and means no entries; with a usable password, decodeBody
  // then refuses it as invalidHashLength.
  if (length < kHandshakeSignatureSize) return handshakeFailure(handshakeError::invalidLength);
  return length;
}

Status version_metadata::decodeBody(std::span<const std::uint8_t> body,
                                    std::span<const std::uint8_t> password) {
  // Repeats the bound of decodeHeader because this step can be called on its own, and the
  // subtraction below would wrap on a shorter body.
  if (body.size() < kHandshakeSignatureSize) {
    return handshakeFailure(handshakeError::invalidLength);
  }
  auto entries = body.first(body.size() - kHandshakeSignatureSize);
  const auto signature = body.last(kHandshakeSignatureSize);

  // Decoding starts from no key whatever the record held, and a later key entry replaces an
  // earlier one: the signature must match the last.
  std::array<std::uint8_t, kKeySize> key{};
  // Stays 0 until a key entry is seen, which tells a missing key from one made of zero bytes.
  std::size_t keySize = 0;
  while (entries.size() >= kEntryHeaderSize) {
    const std::uint16_t type = readU16(entries.first(2));
    const std::size_t length = readU16(entries.subspan(2, 2));
    // The loop condition keeps this subtraction from wrapping. With 36 bytes left, a length of 32
    // just fits and 33 is refused. The check precedes the type check, so an overlong entry of
    // unknown type reports invalidLength.
    if (length > entries.size() - kEntryHeaderSize) {
      return handshakeFailure(handshakeError::invalidLength);
    }
    // Unknown entry types are refused, not skipped, so a new type would break links to nodes
    // running this decoder.
    if (type != kEntryPublicKey) return handshakeFailure(handshakeError::invalidHandshake);
    if (length != kKeySize) return handshakeFailure(handshakeError::invalidLength);
    std::copy_n(entries.begin() + kEntryHeaderSize, kKeySize, key.begin());
    keySize = kKeySize;
    entries = entries.subspan(kEntryHeaderSize + kKeySize);
  }
  // One to three bytes are left over here when the tail is too short for another entry header.
  if (!entries.empty()) return handshakeFailure(handshakeError::invalidLength);

  // An empty span when no key entry came; the digest still runs, so an unusable password is
  // reported ahead of a missing key.
  const std::span<const std::uint8_t> found(key.data(), keySize);
  const auto digest = digestOf(found, password);
  if (!digest) return handshakeFailure(handshakeError::invalidPassword);
  if (keySize != kKeySize) return handshakeFailure(handshakeError::invalidHashLength);
  // The key being checked is the one the peer sent. An altered signature and a different password
  // fail alike here and share one error.
  if (crypto_sign_verify_detached(signature.data(), digest->data(), digest->size(), key.data()) !=
      0) {
    return handshakeFailure(handshakeError::passwordMismatch);
  }
  // Assigned only once the signature verifies, which is what leaves the record untouched on every
  // earlier return.
  publicKey.assign(key.begin(), key.end());
  return Status::success();
}

// The header and body buffers live in the coroutine frame, so the spans given to readExactly stay
// valid while it is suspended.
asio::awaitable<Status> version_metadata::decode(corbel::actor::Stream& conn,
                                                 std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, kHandshakeHeaderSize> header;
  auto readingHeader = readExactly(conn, header);
  if (auto read = co_await std::move(readingHeader); !read) co_return read;
  auto length = decodeHeader(header);
  if (!length) co_return std::move(length).error();

  // At most 65535 bytes, whatever the peer claims.
  std::vector<std::uint8_t> body(*length);
  auto readingBody = readExactly(conn, body);
  if (auto read = co_await std::move(readingBody); !read) co_return read;
  co_return decodeBody(body, password);
}

asio::awaitable<Result<corbel::types::PublicKey>> exchangeHandshake(
    corbel::actor::Stream& conn,
    std::span<const std::uint8_t, corbel::types::kPrivateKeySize> secret,
    std::span<const std::uint8_t> password, std::chrono::steady_clock::duration deadline) {
  // The private key ends with its public key.
  version_metadata own;
  // Takes bytes 32 to 63 of the 64-byte private key.
  own.publicKey.assign(secret.begin() + (secret.size() - kKeySize), secret.end());
  auto message = own.encode(secret, password);
  if (!message) co_return Failure::wrap("failed to generate handshake", std::move(message).error());

  // An absolute time set before the first write, so a peer that trickles bytes does not push it
  // back.
  if (auto set = conn.set_deadline(std::chrono::steady_clock::now() + deadline); !set) {
    co_return Failure::wrap("failed to set handshake deadline", set.error());
  }

  // A stream's write hands over every byte or fails, so a short write cannot occur here.
  auto writing = conn.write_all(*message);
  if (auto written = co_await std::move(writing); !written) {
    co_return Failure::wrap("write handshake", written.error());
  }

  version_metadata peer;
  auto decoding = peer.decode(conn, password);
  if (auto decoded = co_await std::move(decoding); !decoded) {
    conn.close();
    // Returned without a wrapper, so the caller can still match the handshakeError code.
    co_return decoded.error();
  }
  // decodeBody succeeds only with a 32-byte key; this guards the copy into the fixed-size array
  // below.
  if (peer.publicKey.size() != kKeySize) co_return Failure::text("malformed handshake");

  // Left in place, the handshake's deadline would still apply to the stream once the link is in
  // use.
  if (auto cleared = conn.set_deadline(std::nullopt); !cleared) {
    co_return Failure::wrap("failed to clear handshake deadline", cleared.error());
  }
  corbel::types::PublicKey key;
  std::copy(peer.publicKey.begin(), peer.publicKey.end(), key.begin());
  co_return key;
}

}  // namespace ostrelld::core
