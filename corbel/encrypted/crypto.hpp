// The session layer's primitives: Ed25519 signatures with an optional group secret derived from
// the network password, fresh X25519 key pairs, NaCl shared-key precomputation, and sealing and
// opening (XSalsa20-Poly1305) under a 64-bit counter nonce. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "corbel/types/addr.hpp"
#include "corbel/types/byte_pool.hpp"

namespace corbel::encrypted {

// A fixed-size key of its own type, so that keys of different kinds cannot be mixed up.
template <std::size_t N, typename Tag>
struct keyBytes : std::array<std::uint8_t, N> {};

using edPub = types::PublicKey;    // also the peer's address in the routing layer
using edPriv = types::PrivateKey;  // seed, then public key
using edSig = types::Signature;
using boxPub = keyBytes<32, struct boxPubTag>;
using boxPriv = keyBytes<32, struct boxPrivTag>;  // stored unclamped; X25519 clamps on use
using boxShared = keyBytes<32, struct boxSharedTag>;

inline constexpr std::size_t kBoxOverhead = 16;  // the Poly1305 tag in front of the ciphertext
inline constexpr std::size_t kBoxNonceSize = 24;

// The group secret of a connection: enabled with a non-empty password.
struct groupAuth {
  bool enabled = false;
  std::array<std::uint8_t, 32> secret{};

  // What signatures are keyed with: the secret when enabled, nothing otherwise.
  std::span<const std::uint8_t> bytes() const {
    return enabled ? std::span<const std::uint8_t>(secret) : std::span<const std::uint8_t>();
  }
};

// SHA-256 over the layer's 19-byte label and `password`; disabled for an empty password.
groupAuth newGroupAuth(std::span<const std::uint8_t> password);

// The peer's X25519 key from its Ed25519 key, with no validity check.
boxPub toBox(const edPub& key);

// Pure Ed25519 over `group` ‖ `message` (the message alone for an empty group secret).
edSig edSign(std::span<const std::uint8_t> message, const edPriv& key,
             std::span<const std::uint8_t> group);
// False for a key that is not valid as a routing key, or a signature that does not verify.
bool edCheck(std::span<const std::uint8_t> message, const edSig& sig, const edPub& key,
             std::span<const std::uint8_t> group);

struct boxKeys {
  boxPub pub;
  boxPriv priv;
};
// A fresh pair from the system's random source; a failing source is fatal.
boxKeys newBoxKeys();

// crypto_box_beforenm of the peer's `pub` with our `priv`: HSalsa20 over the X25519 result. A
// low-order `pub` gives the key of an all-zero X25519 result rather than an error, as NaCl's
// original construction does; such a key protects nothing more than the peer chose to.
boxShared boxSharedKey(const boxPub& pub, const boxPriv& priv);

// 16 zero bytes, then the counter big-endian.
std::array<std::uint8_t, kBoxNonceSize> boxNonce(std::uint64_t counter);

// Appends tag and ciphertext of `message` (16 bytes more) to `out`; they must not overlap.
void boxSeal(types::Bytes& out, std::span<const std::uint8_t> message, std::uint64_t nonce,
             const boxShared& key);
// Appends the plaintext of `sealed` to `out` (which it must not overlap); false, with `out`
// unchanged, when `sealed` is shorter than the tag or does not verify.
bool boxOpen(types::Bytes& out, std::span<const std::uint8_t> sealed, std::uint64_t nonce,
             const boxShared& key);

// In place, for the packet path: `box` is the 16-byte tag followed by the message. Seal encrypts
// the message where it lies and writes the tag in front; open verifies the tag and decrypts the
// rest where it lies (false, with the bytes unchanged, when it does not verify or `box` is shorter
// than the tag).
void boxSealInPlace(std::span<std::uint8_t> box, std::uint64_t nonce, const boxShared& key);
bool boxOpenInPlace(std::span<std::uint8_t> box, std::uint64_t nonce, const boxShared& key);

}  // namespace corbel::encrypted
