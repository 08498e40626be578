// The node's TLS identity for QUIC, in GnuTLS: its Ed25519 certificate and key, every peer's
// certificate accepted (a peer proves who it is in the link handshake), and the TLS session of
// each connection set up for ngtcp2 with ALPN "6007".
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "corbel/types/error.hpp"

namespace ostrelld::core {

struct tlsConfig;

class quicIdentity {
 public:
  // The node's certificate and key; without `config` (or with an empty one) only a client that
  // presents no certificate.
  static corbel::types::Result<std::shared_ptr<const quicIdentity>> make(const tlsConfig* config);
  ~quicIdentity();
  quicIdentity(const quicIdentity&) = delete;
  quicIdentity& operator=(const quicIdentity&) = delete;

  bool hasCertificate() const { return hasCertificate_; }

  // A TLS 1.3 session for ngtcp2's GnuTLS helper, whose pointer is `connRef` (an
  // ngtcp2_crypto_conn_ref). A client sends `serverName` unless it is empty or an IP address.
  // The identity must outlive the session.
  corbel::types::Result<gnutls_session_t> session(bool server, void* connRef,
                                                  const std::string& serverName = {}) const;

 private:
  quicIdentity() = default;

  gnutls_certificate_credentials_t credentials_ = nullptr;
  bool hasCertificate_ = false;
};

}  // namespace ostrelld::core
