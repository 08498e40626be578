#include "corbel/encrypted/internal/e2c/e2c.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "corbel/types/fatal.hpp"

namespace corbel::encrypted::e2c {
namespace {

struct bnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct bnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn = std::unique_ptr<BIGNUM, bnFree>;

bn newBn() {
  bn n(BN_new());
  if (!n) types::fatal("out of memory for a big number");
  return n;
}

// p = 2^255 - 19 and the exponent p - 2 that inverts modulo p. Parsed once, then only read, so
// that threads share them freely; kept until the process ends.
struct field {
  bn p = newBn();
  bn pMinus2 = newBn();

  field() {
    BIGNUM* parsed = p.get();
    if (BN_dec2bn(
            &parsed,
            "57896044618658097711785492504343953926634992332820282019728792003956564819949") == 0 ||
        BN_copy(pMinus2.get(), p.get()) == nullptr || BN_sub_word(pMinus2.get(), 2) == 0) {
      types::fatal("cannot set up the field prime");
    }
  }
};

const field& theField() {
  static const field* f = new field;  // never destroyed: a late caller may still convert a key
  return *f;
}

}  // namespace

boxPriv Ed25519PrivateKeyToCurve25519(std::span<const std::uint8_t> key) {
  if (key.size() < 32) types::fatal("an Ed25519 private key shorter than its seed");
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest;
  crypto_hash_sha512(digest.data(), key.data(), 32);
  boxPriv out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  sodium_memzero(digest.data(), digest.size());
  return out;
}

boxPub Ed25519PublicKeyToCurve25519(std::span<const std::uint8_t> key) {
  if (key.size() > 32) types::fatal("an Ed25519 public key longer than 32 bytes");
  const field& f = theField();

  // y: the key as a little-endian number (missing high bytes are zero), sign bit of x cleared.
  std::array<std::uint8_t, 32> le{};
  std::copy(key.begin(), key.end(), le.begin());
  le[31] &= 0x7f;

  std::unique_ptr<BN_CTX, bnCtxFree> ctx(BN_CTX_new());
  if (!ctx) types::fatal("out of memory for a big number context");
  bn y = newBn(), one = newBn(), num = newBn(), den = newBn(), inv = newBn(), u = newBn();
  if (BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get()) == nullptr ||
      BN_one(one.get()) == 0 ||
      BN_mod_add(num.get(), one.get(), y.get(), f.p.get(), ctx.get()) == 0 ||
      BN_mod_sub(den.get(), one.get(), y.get(), f.p.get(), ctx.get()) == 0 ||
      // Fermat's inverse: for y = 1 it is 0^(p-2) = 0, so u comes out 0 with no special case.
      BN_mod_exp(inv.get(), den.get(), f.pMinus2.get(), f.p.get(), ctx.get()) == 0 ||
      BN_mod_mul(u.get(), num.get(), inv.get(), f.p.get(), ctx.get()) == 0) {
    types::fatal("big number arithmetic failed");
  }

  boxPub out;
  if (BN_bn2lebinpad(u.get(), out.data(), static_cast<int>(out.size())) < 0) {
    types::fatal("a residue modulo p does not fit 32 bytes");
  }
  return out;
}

}  // namespace corbel::encrypted::e2c
