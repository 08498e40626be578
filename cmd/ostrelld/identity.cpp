#include "cmd/ostrelld/identity.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string_view>

#include "corbel/types/addr.hpp"

namespace ostrelld::program {

void X509Free::operator()(X509* x) const {
  X509_free(x);
}
void EvpPkeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

TlsIdentity::~TlsIdentity() {
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
}

namespace {

using corbel::types::Failure;
using corbel::types::kPrivateKeySize;
using corbel::types::kPublicKeySize;
using corbel::types::Result;
using corbel::types::Status;

constexpr std::size_t kSeedSize = 32;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The first queued OpenSSL error after `what`, and an empty queue for the next caller.
Failure openssl_failure(std::string_view what) {
  const unsigned long code = ERR_peek_error();
  std::string message(what);
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += fmt::format(": {}", reason);
  }
  ERR_clear_error();
  return Failure::text(std::move(message));
}

Failure incorrect_length() {
  return Failure::text("private key is incorrect length");
}

Result<std::string> bio_contents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len < 0 || (len > 0 && data == nullptr)) return openssl_failure("reading PEM output");
  return std::string(data, static_cast<std::size_t>(len));
}

Result<EvpPkeyPtr> signing_key(std::span<const std::uint8_t> key) {
  EvpPkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), kSeedSize));
  if (!pkey) return openssl_failure("loading the Ed25519 seed");
  return pkey;
}

Status add_extension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return openssl_failure(fmt::format("building extension {}", OBJ_nid2sn(nid)));
  const int added = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) return openssl_failure(fmt::format("adding extension {}", OBJ_nid2sn(nid)));
  return {};
}

}  // namespace

Result<std::string> MarshalPEMPrivateKey(std::span<const std::uint8_t> key) {
  if (key.size() != kPrivateKeySize) return incorrect_length();
  auto pkey = signing_key(key);
  if (!pkey) return Failure::wrap("failed to marshal PKCS8 key", std::move(pkey).error());
  // Secure-heap memory is wiped when freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey->get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return Failure::wrap("failed to marshal PKCS8 key", openssl_failure("PKCS#8 encoding"));
  }
  return bio_contents(bio.get());
}

Result<std::string> MarshalPEMCertificate(std::span<const std::uint8_t> key) {
  if (key.size() != kPrivateKeySize) return incorrect_length();
  const auto public_key = key.subspan(kSeedSize, kPublicKeySize);
  auto signer = signing_key(key);
  if (!signer) return std::move(signer).error();
  EvpPkeyPtr subject_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), kPublicKeySize));
  if (!subject_key) return openssl_failure("loading the Ed25519 public key");

  X509Ptr x(X509_new());
  if (!x) return openssl_failure("creating the certificate");
  const std::string common_name = corbel::types::to_hex(public_key);
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_PRINTABLESTRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) == nullptr ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), "99991231235959Z") != 1 ||
      X509_set_pubkey(x.get(), subject_key.get()) != 1) {
    return openssl_failure("filling the certificate");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        std::pair{NID_ext_key_usage, "serverAuth"},
        std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    if (auto added = add_extension(x.get(), &ctx, nid, value); !added) return added.error();
  }
  // Ed25519 hashes internally, so no digest is named.
  if (X509_sign(x.get(), signer->get(), nullptr) <= 0)
    return openssl_failure("signing the certificate");

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x.get()) != 1) {
    return openssl_failure("encoding the certificate");
  }
  return bio_contents(bio.get());
}

Result<TlsIdentity> GenerateSelfSignedCertificate(std::span<const std::uint8_t> key) {
  TlsIdentity identity;
  auto key_pem = MarshalPEMPrivateKey(key);
  if (!key_pem) return std::move(key_pem).error();
  identity.key_pem = std::move(*key_pem);
  auto certificate_pem = MarshalPEMCertificate(key);
  if (!certificate_pem) return std::move(certificate_pem).error();
  identity.certificate_pem = std::move(*certificate_pem);

  BioPtr cert_bio(BIO_new_mem_buf(identity.certificate_pem.data(),
                                  static_cast<int>(identity.certificate_pem.size())));
  if (cert_bio)
    identity.certificate.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!identity.certificate) return openssl_failure("tls: failed to parse certificate");
  BioPtr key_bio(
      BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  if (key_bio) {
    identity.private_key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  }
  if (!identity.private_key) return openssl_failure("tls: failed to parse private key");
  // The certificate carries the configured public half; the key object only knows the seed.
  if (EVP_PKEY_eq(X509_get0_pubkey(identity.certificate.get()), identity.private_key.get()) != 1) {
    ERR_clear_error();
    return Failure::text("tls: private key does not match public key");
  }
  return identity;
}

}  // namespace ostrelld::program
