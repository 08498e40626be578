// The link handshake's decoder on what a peer sends first: the header, then as many bytes as it
// says, read as the exchange reads them from a stream. The first input byte picks this node's
// password (the network's, none, or one the digest refuses); the rest is the stream.
//
// A seed worth starting from is a valid message behind a 0 byte, so that mutations keep reaching
// the signature check and the accepting branch: the known message of tests/core/handshake_test.cpp
// is signed under the first password here.
//   { printf '\0'; xxd -r -p <<< "<its hex>"; } > fuzz-corpus/handshake/seed
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "message_fuzz.hpp"
#include "src/core/handshake.hpp"

namespace {

using namespace ostrelld::core;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kSig = kHandshakeSignatureSize;
constexpr std::size_t kEntry = 4 + 32;

const std::array<Bytes, 3>& passwords() {
  static constexpr std::string_view network = "a network password of 32 bytes!!";
  static const std::array<Bytes, 3> all = {
      Bytes(network.begin(), network.end()),
      Bytes{},
      Bytes(65, 0x42),
  };
  return all;
}

bool isKind(const corbel::types::Failure& f, handshakeError kind) {
  return f.code() == make_error_code(kind) && f.message() == f.code().message() &&
         f.cause() == nullptr;
}

// Decodes a body into a record holding a sentinel and checks what any outcome must satisfy.
void checkBody(std::span<const std::uint8_t> body, const Bytes& password) {
  const Bytes sentinel = {7, 7, 7};
  version_metadata record{sentinel};
  const auto status = record.decodeBody(body, password);
  const bool passwordTaken = password.size() <= crypto_generichash_KEYBYTES_MAX;
  if (!status.ok()) {
    const auto& f = status.error();
    FUZZ_CHECK(f.code().category() == handshake_category());
    FUZZ_CHECK(f.message() == f.code().message());
    FUZZ_CHECK(f.cause() == nullptr);
    FUZZ_CHECK(record.publicKey == sentinel);
    if (body.size() < kSig) FUZZ_CHECK(isKind(f, handshakeError::invalidLength));
    // No key is found exactly when the entries region is empty: anything else either is a key
    // entry or is refused while walking the entries.
    FUZZ_CHECK(isKind(f, handshakeError::invalidHashLength) ==
               (body.size() == kSig && passwordTaken));
    if (isKind(f, handshakeError::invalidPassword)) FUZZ_CHECK(!passwordTaken);
    return;
  }
  FUZZ_CHECK(passwordTaken);
  FUZZ_CHECK(body.size() > kSig && (body.size() - kSig) % kEntry == 0);
  // Every entry was a key entry; the last one is the key.
  const auto entries = body.first(body.size() - kSig);
  for (std::size_t at = 0; at < entries.size(); at += kEntry) {
    FUZZ_CHECK(entries[at] == 0x00 && entries[at + 1] == 0x4B);
    FUZZ_CHECK(entries[at + 2] == 0x00 && entries[at + 3] == 0x20);
  }
  FUZZ_CHECK(record.publicKey.size() == 32);
  FUZZ_CHECK(std::equal(record.publicKey.begin(), record.publicKey.end(), entries.end() - 32,
                        entries.end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (sodium_init() < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes& password = passwords()[data[0] % passwords().size()];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  // Whatever follows the header, also when it is not as long as the header says.
  if (stream.size() >= kHandshakeHeaderSize) {
    checkBody(stream.subspan(kHandshakeHeaderSize), password);
  }

  // As the exchange reads: fewer than 6 bytes is the end of the stream, and so is a body that
  // stops short.
  if (stream.size() < kHandshakeHeaderSize) return 0;
  const auto header = stream.first<kHandshakeHeaderSize>();
  auto length = version_metadata::decodeHeader(header);
  const bool preamble = header[0] == 6 && header[1] == 0 && header[2] == 0 && header[3] == 7;
  const std::size_t declared = static_cast<std::size_t>(header[4]) << 8 | header[5];
  if (!length) {
    FUZZ_CHECK(preamble ? isKind(length.error(), handshakeError::invalidLength) && declared < kSig
                        : isKind(length.error(), handshakeError::invalidHandshake));
    return 0;
  }
  FUZZ_CHECK(preamble && *length == declared && declared >= kSig);
  if (stream.size() - kHandshakeHeaderSize < *length) return 0;
  checkBody(stream.subspan(kHandshakeHeaderSize, *length), password);
  return 0;
}
