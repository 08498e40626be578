#include "src/core/quic_identity.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/ip/address.hpp>

#include "src/core/core.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;

namespace {

// TLS 1.3 only, with the ciphers QUIC defines (no CCM_8), and without the middlebox
// compatibility mode, which QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

Failure gnutlsError(const char* what, int code) {
  return Failure::text(std::string("quic: ") + what + ": " + gnutls_strerror(code));
}

// Accepts every certificate, and none: a peer proves who it is in the link handshake.
int acceptAll(gnutls_session_t) {
  return 0;
}

// The node's certificate (DER) and key (the seed and the public key) into `credentials`.
Status addKey(gnutls_certificate_credentials_t credentials, const tlsConfig& config) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) rv = gnutls_x509_privkey_init(&key);
  if (rv == 0) {
    const gnutls_datum_t der{const_cast<unsigned char*>(config.certificate.data()),
                             static_cast<unsigned>(config.certificate.size())};
    rv = gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER);
  }
  if (rv == 0) {
    const gnutls_datum_t seed{const_cast<unsigned char*>(config.privateKey.data()), 32};
    const gnutls_datum_t pub{const_cast<unsigned char*>(config.privateKey.data() + 32), 32};
    rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed);
  }
  // Refuses a public half that does not belong to the seed.
  if (rv == 0) rv = gnutls_x509_privkey_verify_params(key);
  if (rv == 0) rv = gnutls_certificate_set_x509_key(credentials, &crt, 1, key);
  if (key != nullptr) gnutls_x509_privkey_deinit(key);
  if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  if (rv != 0) return gnutlsError("node certificate", rv);
  return {};
}

}  // namespace

Result<std::shared_ptr<const quicIdentity>> quicIdentity::make(const tlsConfig* config) {
  std::shared_ptr<quicIdentity> made(new quicIdentity);
  if (const int rv = gnutls_certificate_allocate_credentials(&made->credentials_); rv != 0) {
    made->credentials_ = nullptr;
    return gnutlsError("credentials", rv);
  }
  gnutls_certificate_set_verify_function(made->credentials_, acceptAll);
  if (config != nullptr && !config->certificate.empty()) {
    if (auto added = addKey(made->credentials_, *config); !added) return added.error();
    made->hasCertificate_ = true;
  }
  return std::shared_ptr<const quicIdentity>(std::move(made));
}

quicIdentity::~quicIdentity() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

Result<gnutls_session_t> quicIdentity::session(bool server, void* connRef,
                                               const std::string& serverName) const {
  gnutls_session_t session = nullptr;
  const unsigned flags =
      (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  if (const int rv = gnutls_init(&session, flags); rv != 0) return gnutlsError("session", rv);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                  : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rv == 0) rv = gnutls_priority_set_direct(session, kPriority, nullptr);
  if (rv == 0) rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
  if (rv == 0) {
    gnutls_session_set_ptr(session, connRef);
    // Both ends name "6007": the dialler offers it, and a listener that chooses it satisfies a
    // client that insists on an application protocol.
    const gnutls_datum_t alpn{
        const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("6007")), 4};
    rv = gnutls_alpn_set_protocols(session, &alpn, 1, 0);
  }
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(serverName, notAnAddress);
  if (rv == 0 && !server && !serverName.empty() && notAnAddress) {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
  }
  if (rv != 0) {
    gnutls_deinit(session);
    return gnutlsError("session", rv);
  }
  return session;
}

}  // namespace ostrelld::core
