/*
 * Makes an Ed25519 key pair with libsodium and logs it as text. A private key here is the seed
 * followed by the public key, so PrintKeys reads the public half straight from it, while
 * PublicKeyOfSeed ignores that half and derives it again.
 */
#include "cmd/ostrelld/keygen.hpp"

#include <sodium.h>

#include <string>

#include "src/address/address.hpp"

namespace ostrelld::program {

using corbel::types::Failure;
using corbel::types::PrivateKey;
using corbel::types::PublicKey;
using corbel::types::Result;

Result<PrivateKey> GeneratePrivateKey() {
  // Returns 1 when the library is already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return Failure::text("the secure random source is unavailable");
  PublicKey public_key;
  PrivateKey key;
  if (crypto_sign_keypair(public_key.data(), key.data()) != 0) {
    return Failure::text("Ed25519 key generation failed");
  }
  return key;
}

PublicKey PublicKeyOfSeed(const PrivateKey& key) {
  PublicKey public_key;
  PrivateKey expanded;
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), key.data());
  sodium_memzero(expanded.data(), expanded.size());
  return public_key;
}

void PrintKeys(corbel::types::Logger& logger, const PrivateKey& key) {
  std::string encoded(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), key.data(), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops the terminator counted in the buffer: 64 key bytes give 88 characters in 89 bytes.
  encoded.resize(encoded.find('\0'));
  const auto public_key = std::span(key).subspan<corbel::types::kPublicKeySize>();
  logger.Printf("Private key: {}", encoded);
  logger.Printf("Public key: {}", corbel::types::to_hex(public_key));
  logger.Printf("IPv6: {}", address::to_string(*address::AddrForKey(public_key)));
  sodium_memzero(encoded.data(), encoded.size());
}

void RunKeygen(corbel::types::Logger& logger) {
  auto key = GeneratePrivateKey();
  // The dereference below relies on Fatalf not returning.
  if (!key) logger.Fatalf("Error generating private key: {}", key.error().message());
  PrintKeys(logger, *key);
  sodium_memzero(key->data(), key->size());
}

}  // namespace ostrelld::program
