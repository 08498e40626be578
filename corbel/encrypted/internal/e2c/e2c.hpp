// Conversions of a node's Ed25519 keys into X25519 keys, so that a session can be opened to a node
// knowing nothing but its routing address.
#pragma once

#include <span>

#include "corbel/encrypted/crypto.hpp"

namespace corbel::encrypted::e2c {

// The first half of SHA-512 of the seed (the first 32 bytes of `key`), not clamped. `key` must
// hold at least 32 bytes.
boxPriv Ed25519PrivateKeyToCurve25519(std::span<const std::uint8_t> key);

// The Montgomery u = (1 + y) / (1 − y) mod 2^255 − 19 of the Edwards y in `key` (little-endian,
// sign bit cleared), with no check that `key` is a point; y ≡ 1 gives u = 0. `key` holds at most
// 32 bytes.
boxPub Ed25519PublicKeyToCurve25519(std::span<const std::uint8_t> key);

}  // namespace corbel::encrypted::e2c
