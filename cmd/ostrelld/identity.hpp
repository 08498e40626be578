// The node's TLS identity: its Ed25519 key as PKCS#8 and a self-signed certificate for it.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "corbel/types/error.hpp"

namespace ostrelld::program {

struct X509Free {
  void operator()(X509* x) const;
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A certificate chain of one self-signed certificate and its private key, as PEM and parsed.
struct TlsIdentity {
  TlsIdentity() = default;
  TlsIdentity(TlsIdentity&&) = default;
  TlsIdentity& operator=(TlsIdentity&&) = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();  // wipes the key's PEM

  std::string key_pem;
  std::string certificate_pem;
  X509Ptr certificate;
  EvpPkeyPtr private_key;
};

// `key` is 64 bytes: the Ed25519 seed, then the public key.

// The key as PKCS#8 (which keeps only the seed) in a "PRIVATE KEY" PEM block.
corbel::types::Result<std::string> MarshalPEMPrivateKey(std::span<const std::uint8_t> key);
// A self-signed X.509 certificate for the public half (bytes 32..63), in a "CERTIFICATE" block.
corbel::types::Result<std::string> MarshalPEMCertificate(std::span<const std::uint8_t> key);
// Both of the above, parsed back as a key pair; fails when the public half is not the seed's.
corbel::types::Result<TlsIdentity> GenerateSelfSignedCertificate(std::span<const std::uint8_t> key);

}  // namespace ostrelld::program
