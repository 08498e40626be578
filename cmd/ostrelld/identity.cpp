/*
 * Encodes a 64-byte Ed25519 key into the DER and PEM forms that TLS reads. The builders nest from
 * the inside out: contents are encoded first, then tlv puts the tag and length before them. pkcs8
 * and certificate assemble whole structures this way and pem wraps the result as text. The public
 * functions check the key's length first, because the builders slice and read it unchecked.
 */
#include "cmd/ostrelld/identity.hpp"

#include <sodium.h>

#include <array>
#include <ctime>
#include <initializer_list>
#include <string_view>

namespace ostrelld::program {

using corbel::types::Failure;
using corbel::types::kPrivateKeySize;
using corbel::types::kPublicKeySize;
using corbel::types::Result;
using Der = std::vector<std::uint8_t>;

// Moving an identity copies the bytes of private_key, so a moved-from object still holds the key
// until this runs. sodium_memzero is used because a plain fill just before destruction may be
// optimised away.
TlsIdentity::~TlsIdentity() {
  sodium_memzero(key_pem.data(), key_pem.size());
  sodium_memzero(private_key.data(), private_key.size());
}

namespace {

constexpr std::size_t kSeedSize = 32;

// Object identifiers, encoded.
constexpr std::array<std::uint8_t, 3> kEd25519{0x2b, 0x65, 0x70};           // 1.3.101.112
constexpr std::array<std::uint8_t, 3> kCommonName{0x55, 0x04, 0x03};        // 2.5.4.3
constexpr std::array<std::uint8_t, 3> kKeyUsage{0x55, 0x1d, 0x0f};          // 2.5.29.15
constexpr std::array<std::uint8_t, 3> kExtKeyUsage{0x55, 0x1d, 0x25};       // 2.5.29.37
constexpr std::array<std::uint8_t, 3> kBasicConstraints{0x55, 0x1d, 0x13};  // 2.5.29.19
constexpr std::array<std::uint8_t, 8> kServerAuth{0x2b, 0x06, 0x01, 0x05,
                                                  0x05, 0x07, 0x03, 0x01};  // 1.3.6.1.5.5.7.3.1

// One DER element: tag, definite length, contents.
Der tlv(std::uint8_t tag, std::span<const std::uint8_t> contents) {
  Der out{tag};
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // Long form: a byte of 0x80 plus the number of length bytes, then those bytes, most
    // significant first. The loop collects them in the opposite order, so they are pushed from the
    // end: 300 gives 0x2c, 0x01 with used = 2, and is written 82 01 2c.
    std::array<std::uint8_t, sizeof(std::size_t)> bytes{};
    std::size_t used = 0;
    for (std::size_t v = n; v != 0; v >>= 8) bytes[used++] = static_cast<std::uint8_t>(v);
    out.push_back(static_cast<std::uint8_t>(0x80 | used));
    while (used > 0) out.push_back(bytes[--used]);
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Der concat(std::initializer_list<Der> parts) {
  Der out;
  for (const Der& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Der sequence(std::initializer_list<Der> parts) {
  return tlv(0x30, concat(parts));
}

Der oid(std::span<const std::uint8_t> encoded) {
  return tlv(0x06, encoded);
}

Der text(std::uint8_t tag, std::string_view s) {
  return tlv(tag, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// AlgorithmIdentifier of Ed25519: the identifier alone, no parameters.
Der ed25519Algorithm() {
  return sequence({oid(kEd25519)});
}

// Name: one RDN holding the common name, as a PrintableString.
Der name(std::string_view commonName) {
  return sequence({tlv(0x31, sequence({oid(kCommonName), text(0x13, commonName)}))});
}

// UTCTime for the years 1950-2049, GeneralizedTime after, as X.509 requires.
Der timeOf(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  const int year = utc.tm_year + 1900;
  char buf[20];
  if (year < 2050) {
    std::strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &utc);
    return text(0x17, buf);
  }
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &utc);
  return text(0x18, buf);
}

Der extension(std::span<const std::uint8_t> id, bool critical, const Der& value) {
  // DER forbids writing a field that equals its default, and critical defaults to false, so a
  // non-critical extension carries no flag. concat adds nothing for the empty part.
  const Der flag = critical ? Der{0x01, 0x01, 0xff} : Der{};
  return sequence({oid(id), flag, tlv(0x04, value)});
}

// The contents open with the number of padding bits in the last byte; whole-byte values such as
// keys and signatures pass 0.
Der bitString(std::uint8_t unusedBits, std::span<const std::uint8_t> bits) {
  Der contents{unusedBits};
  contents.insert(contents.end(), bits.begin(), bits.end());
  return tlv(0x03, contents);
}

std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), der.data(), der.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminator, which must go before the text is cut into lines of 64.
  b64.resize(b64.find('\0'));
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  sodium_memzero(b64.data(), b64.size());
  return out;
}

Failure incorrect_length() {
  return Failure::text("private key is incorrect length");
}

// PKCS#8 of an Ed25519 key: version 0, the algorithm, and the seed wrapped in an OCTET STRING.
Der pkcs8(std::span<const std::uint8_t> key) {
  // The seed is an OCTET STRING inside PKCS#8's own, hence the double wrapping: 32 bytes become
  // 34, then 36. With 3 for the version and 7 for the algorithm that makes 46, or 48 with the
  // outer header.
  return sequence(
      {Der{0x02, 0x01, 0x00}, ed25519Algorithm(), tlv(0x04, tlv(0x04, key.first(kSeedSize)))});
}

Der certificate(std::span<const std::uint8_t> key) {
  const auto publicKey = key.subspan(kSeedSize, kPublicKeySize);
  const std::string commonName = corbel::types::to_hex(publicKey);
  // digitalSignature and keyEncipherment: the first and third bits, five bits unused.
  const Der keyUsage = bitString(5, Der{0xa0});
  // The signature covers these exact bytes, so they are encoded once and reused in the result.
  // Issuer and subject are the same name, as in any self-signed certificate. The end date is the
  // value X.509 reserves for no expiry, and empty basic constraints mean the default, not a CA.
  const Der tbs = sequence({
      tlv(0xa0, Der{0x02, 0x01, 0x02}),  // version 3
      Der{0x02, 0x01, 0x01},             // serial number 1
      ed25519Algorithm(),
      name(commonName),
      sequence({timeOf(std::time(nullptr)), text(0x18, "99991231235959Z")}),
      name(commonName),
      sequence({ed25519Algorithm(), bitString(0, publicKey)}),
      tlv(0xa3, sequence({extension(kKeyUsage, true, keyUsage),
                          extension(kExtKeyUsage, false, sequence({oid(kServerAuth)})),
                          extension(kBasicConstraints, true, sequence({}))})),
  });
  // Signed by the seed's key, whatever the public half given says.
  corbel::types::PublicKey signerPublic{};
  corbel::types::PrivateKey signer{};
  crypto_sign_seed_keypair(signerPublic.data(), signer.data(), key.data());
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, tbs.data(), tbs.size(), signer.data());
  sodium_memzero(signer.data(), signer.size());
  return sequence({tbs, ed25519Algorithm(), bitString(0, signature)});
}

}  // namespace

Result<std::string> MarshalPEMPrivateKey(std::span<const std::uint8_t> key) {
  if (key.size() != kPrivateKeySize) return incorrect_length();
  Der der = pkcs8(key);
  std::string out = pem("PRIVATE KEY", der);
  sodium_memzero(der.data(), der.size());
  return out;
}

Result<std::string> MarshalPEMCertificate(std::span<const std::uint8_t> key) {
  if (key.size() != kPrivateKeySize) return incorrect_length();
  return pem("CERTIFICATE", certificate(key));
}

Result<TlsIdentity> GenerateSelfSignedCertificate(std::span<const std::uint8_t> key) {
  if (key.size() != kPrivateKeySize) return incorrect_length();
  // The key reaches TLS through PKCS#8, which keeps only the seed: the public half must be the
  // seed's, or the certificate would name another key than the one that signs.
  corbel::types::PublicKey fromSeed{};
  corbel::types::PrivateKey expanded{};
  crypto_sign_seed_keypair(fromSeed.data(), expanded.data(), key.data());
  sodium_memzero(expanded.data(), expanded.size());
  if (sodium_memcmp(fromSeed.data(), key.data() + kSeedSize, kPublicKeySize) != 0) {
    return Failure::text("tls: private key does not match public key");
  }
  TlsIdentity identity;
  std::copy(key.begin(), key.end(), identity.private_key.begin());
  // The only error is a wrong length, ruled out above, so value() always has a string here.
  identity.key_pem = MarshalPEMPrivateKey(key).value();
  identity.certificate_der = certificate(key);
  // Wraps the stored DER instead of calling MarshalPEMCertificate, which would build a second
  // certificate whose start time could differ.
  identity.certificate_pem = pem("CERTIFICATE", identity.certificate_der);
  return identity;
}

}  // namespace ostrelld::program
