// The node's TLS identity: its Ed25519 key as PKCS#8 and a self-signed certificate for it.
//
// Both are encoded here (DER by hand, signed with libsodium), not with OpenSSL: a node that never
// speaks TLS then never touches the TLS library's code and tables, which keeps an idle node small.
// The TLS-based transports parse them when they start.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"

namespace ostrelld::program {

// A certificate chain of one self-signed certificate and its private key.
struct TlsIdentity {
  TlsIdentity() = default;
  TlsIdentity(TlsIdentity&&) = default;
  TlsIdentity& operator=(TlsIdentity&&) = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();  // wipes the key and its PEM

  std::string key_pem;
  std::string certificate_pem;
  std::vector<std::uint8_t> certificate_der;
  corbel::types::PrivateKey private_key{};  // the seed, then the public key
};

// `key` is 64 bytes: the Ed25519 seed, then the public key.

// The key as PKCS#8 (which keeps only the seed) in a "PRIVATE KEY" PEM block.
corbel::types::Result<std::string> MarshalPEMPrivateKey(std::span<const std::uint8_t> key);
// A self-signed X.509 certificate for the public half (bytes 32..63), in a "CERTIFICATE" block.
corbel::types::Result<std::string> MarshalPEMCertificate(std::span<const std::uint8_t> key);
// Both of the above; fails when the public half is not the seed's.
corbel::types::Result<TlsIdentity> GenerateSelfSignedCertificate(std::span<const std::uint8_t> key);

}  // namespace ostrelld::program
