/*
 * Checks the key PEM and the self-signed certificate made from a 64-byte Ed25519 private key,
 * mostly by parsing the results back with OpenSSL. Keys are expanded from fixed seeds, so runs
 * repeat with the same key material. The tests compare the PKCS#8 encoding byte for byte, read the
 * certificate's fields and signature, and then feed in keys of the wrong length or with a public
 * half that does not fit the seed.
 */
#include "cmd/ostrelld/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "corbel/types/addr.hpp"

namespace ostrelld::program {
namespace {

using corbel::types::PrivateKey;

// libsodium lays the secret key out as the seed in bytes 0-31 and the public key in bytes 32-63.
// The tests below rely on that layout, and it is why the separate `pk` can be dropped.
PrivateKey key_from_seed(std::uint8_t fill) {
  unsigned char seed[32];
  std::fill(std::begin(seed), std::end(seed), fill);
  unsigned char pk[32];
  PrivateKey key;
  crypto_sign_seed_keypair(pk, key.data(), seed);
  return key;
}

// Decodes the first PEM block to its DER bytes. The result is empty when no block can be read,
// which the callers' comparisons turn into a failure.
std::vector<unsigned char> pem_body(const std::string& pem, const char* type) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::vector<unsigned char> out;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    EXPECT_STREQ(name, type);
    EXPECT_STREQ(header, "");
    out.assign(data, data + len);
  }
  // PEM_read_bio allocates all three; after a failed read they are still null, which OPENSSL_free
  // accepts.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

TEST(IdentityTest, PrivateKeyIsPkcs8OfTheSeed) {
  const PrivateKey key = key_from_seed(0x5a);
  const auto pem = MarshalPEMPrivateKey(key);
  ASSERT_TRUE(pem) << pem.error().message();
  // PrivateKeyInfo { version 0, algorithm Ed25519 without parameters, OCTET STRING { seed } }.
  constexpr unsigned char kPrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // 16 prefix bytes and the 32-byte seed make 48, which agrees with the outer length: 0x2e is 46,
  // plus 2 for the tag and length bytes themselves.
  std::vector<unsigned char> want(sizeof kPrefix + 32);
  std::copy(std::begin(kPrefix), std::end(kPrefix), want.begin());
  std::copy_n(key.begin(), 32, want.begin() + sizeof kPrefix);
  EXPECT_EQ(pem_body(pem.value(), "PRIVATE KEY"), want);
}

TEST(IdentityTest, CertificateFields) {
  const PrivateKey key = key_from_seed(0x17);
  // The two clock readings bracket the generation, so the start of validity can be checked without
  // a fixed clock.
  const std::time_t before = std::time(nullptr);
  auto identity = GenerateSelfSignedCertificate(key);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(identity) << identity.error().message();
  // Read back by OpenSSL, as the TLS-based transports will.
  BIO* certBio = BIO_new_mem_buf(identity->certificate_pem.data(),
                                 static_cast<int>(identity->certificate_pem.size()));
  const std::unique_ptr<X509, void (*)(X509*)> parsed(
      PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(certBio);
  BIO* keyBio =
      BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size()));
  const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> privateKey(
      PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(keyBio);
  X509* x = parsed.get();
  ASSERT_NE(x, nullptr);
  ASSERT_NE(privateKey, nullptr);
  // The DER the node keeps is the PEM's.
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer itself and the caller has to free it.
  const int derSize = i2d_X509(x, &der);
  ASSERT_GT(derSize, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(der, der + derSize), identity->certificate_der);
  OPENSSL_free(der);
  EXPECT_FALSE(pem_body(identity->certificate_pem, "CERTIFICATE").empty());
  EXPECT_FALSE(pem_body(identity->key_pem, "PRIVATE KEY").empty());

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);

  // The subject is only the common name: the public half in lowercase hex. Self-issued.
  const X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)),
                        static_cast<std::size_t>(ASN1_STRING_length(cn_value))),
            corbel::types::to_hex(std::span(key).subspan(32)));
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

  int days = 0;
  int seconds = 0;
  ASN1_TIME* start = ASN1_TIME_new();
  ASN1_TIME_set(start, before);
  // The difference is notBefore minus `before`. If the clock went from 100 to 101 during
  // generation, 0 to 2 seconds pass; a backdated start would come out negative.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, start, X509_get0_notBefore(x)), 1);
  EXPECT_EQ(days, 0);
  EXPECT_GE(seconds, 0);
  EXPECT_LE(seconds, after - before + 1);
  ASN1_TIME_free(start);
  ASN1_TIME* end = ASN1_TIME_new();
  // The four-digit year is needed here because the two-digit UTCTime form ends with 2049.
  ASSERT_EQ(ASN1_TIME_set_string_X509(end, "99991231235959Z"), 1);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x), end), 0);
  ASN1_TIME_free(end);

  EXPECT_EQ(X509_get_key_usage(x),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  // The flag word above has no bits for purposes OpenSSL does not know, so the entries are counted
  // too: an extra unknown one would only show here.
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXTENDED_KEY_USAGE_free(eku);
  const std::uint32_t flags = X509_get_extension_flags(x);
  // Basic constraints must be present and must say that this is not a CA; the first flag alone
  // would also be set for a CA certificate.
  EXPECT_TRUE(flags & EXFLAG_BCONS);
  EXPECT_FALSE(flags & EXFLAG_CA);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);

  EXPECT_EQ(X509_get_signature_nid(x), NID_ED25519);
  // Verifying with the certificate's own public key shows it is self-signed, which equal subject
  // and issuer names alone do not.
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_EQ(X509_check_private_key(x, privateKey.get()), 1);
}

TEST(IdentityTest, WrongLengthIsRejected) {
  // 63 and 65 sit on either side of the right length, 32 is a bare seed, and 88 is the length of a
  // 64-byte key left in base64.
  for (std::size_t size : {0, 32, 63, 65, 88}) {
    const std::vector<std::uint8_t> key(size, 1);
    const auto pem = MarshalPEMPrivateKey(key);
    const auto cert = MarshalPEMCertificate(key);
    const auto identity = GenerateSelfSignedCertificate(key);
    ASSERT_FALSE(pem);
    ASSERT_FALSE(cert);
    ASSERT_FALSE(identity);
    for (const auto* failure : {&pem.error(), &cert.error(), &identity.error()}) {
      EXPECT_EQ(failure->message(), "private key is incorrect length") << size;
    }
  }
}

TEST(IdentityTest, PublicHalfMustBelongToTheSeed) {
  PrivateKey key = key_from_seed(0x42);
  // Flips one bit in the last byte of the public half. Length and seed stay right, so only the
  // comparison of the two halves can refuse the key.
  key[63] ^= 1;
  const auto identity = GenerateSelfSignedCertificate(key);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), "tls: private key does not match public key");
}

}  // namespace
}  // namespace ostrelld::program
