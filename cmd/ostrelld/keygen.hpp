// Key generation mode: a fresh key pair, printed with its overlay address.
#pragma once

#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"
#include "corbel/types/logger.hpp"

namespace ostrelld::program {

// A new Ed25519 key pair from the system's secure random source: the seed, then the public key.
corbel::types::Result<corbel::types::PrivateKey> GeneratePrivateKey();

// The public half of a private key as its seed determines it.
corbel::types::PublicKey PublicKeyOfSeed(const corbel::types::PrivateKey& key);

// Prints "Private key: ...", "Public key: ..." and "IPv6: ..." for `key`.
void PrintKeys(corbel::types::Logger& logger, const corbel::types::PrivateKey& key);

// Generates and prints a key pair; a failure is fatal.
void RunKeygen(corbel::types::Logger& logger);

}  // namespace ostrelld::program
