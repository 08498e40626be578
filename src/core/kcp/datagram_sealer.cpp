/*
 * Encrypts and authenticates datagrams in place, laid out as nonce, ciphertext and tag. The
 * factory keys one cipher context per direction, and seal and open then set just the nonce of each
 * datagram. A failure to seal is fatal, while a datagram that does not open yields nullopt, since
 * bytes from the network may be damaged. The contexts and the nonce pool change with use and have
 * no lock.
 */
#include "src/core/kcp/datagram_sealer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "corbel/types/fatal.hpp"

namespace ostrelld::core::kcp {
namespace {

using corbel::types::fatal;

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct contextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using contextPtr = std::unique_ptr<EVP_CIPHER_CTX, contextFree>;

// A context keyed once, for one direction; each datagram only sets its nonce.
contextPtr keyedContext(std::span<const std::uint8_t, 32> key, bool encrypt) {
  contextPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int mode = encrypt ? 1 : 0;
  // The order counts: the nonce length can be set only once the context has a cipher, and the key
  // goes in last.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, mode) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, mode) != 1) {
    return nullptr;
  }
  return ctx;
}

class aesGcmSealer final : public datagramSealer {
 public:
  aesGcmSealer(contextPtr sealing, contextPtr opening)
      : sealing_(std::move(sealing)), opening_(std::move(opening)) {}

  std::size_t headroom() const override { return kNonce; }
  std::size_t tailroom() const override { return kTag; }

  void seal(std::span<std::uint8_t> datagram) override {
    // A shorter datagram would make the subtraction below wrap. Exactly 28 bytes is allowed and
    // seals an empty text.
    if (datagram.size() < kNonce + kTag) fatal("KCP datagram without room for its seal");
    const auto text = datagram.subspan(kNonce, datagram.size() - kNonce - kTag);
    nextNonce(datagram.first<kNonce>());
    int n = 0;
    // The null cipher and key keep what keyedContext set. GCM adds no padding, so the text keeps
    // its length and may overwrite itself: 1342 bytes are 12 of nonce, 1314 of text and 16 of tag.
    if (EVP_EncryptInit_ex(sealing_.get(), nullptr, nullptr, nullptr, datagram.data()) != 1 ||
        EVP_EncryptUpdate(sealing_.get(), text.data(), &n, text.data(),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(sealing_.get(), text.data() + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(sealing_.get(), EVP_CTRL_GCM_GET_TAG, kTag,
                            datagram.data() + datagram.size() - kTag) != 1) {
      fatal("AES-GCM sealing failed");
    }
  }

  std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> datagram) override {
    if (datagram.size() < kNonce + kTag) return std::nullopt;
    const auto text = datagram.subspan(kNonce, datagram.size() - kNonce - kTag);
    std::uint8_t* tag = datagram.data() + datagram.size() - kTag;
    int n = 0;
    // The text is decrypted in place before the final call compares the tag, so after a failure
    // the buffer no longer holds what was received and its content must not be used.
    if (EVP_DecryptInit_ex(opening_.get(), nullptr, nullptr, nullptr, datagram.data()) != 1 ||
        EVP_DecryptUpdate(opening_.get(), text.data(), &n, text.data(),
                          static_cast<int>(text.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(opening_.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
        EVP_DecryptFinal_ex(opening_.get(), text.data() + n, &n) != 1) {
      return std::nullopt;
    }
    return text;
  }

 private:
  // Random nonces drawn in bulk: one RAND_bytes call costs more than sealing a whole datagram.
  void nextNonce(std::span<std::uint8_t, kNonce> into) {
    // The pool holds 256 nonces and the position moves by a whole nonce, so it meets the end
    // exactly.
    if (noncesAt_ == nonces_.size()) {
      if (RAND_bytes(nonces_.data(), static_cast<int>(nonces_.size())) != 1) {
        fatal("no random bytes for AES-GCM nonces");
      }
      noncesAt_ = 0;
    }
    std::copy_n(nonces_.begin() + static_cast<std::ptrdiff_t>(noncesAt_), kNonce, into.begin());
    noncesAt_ += kNonce;
  }

  contextPtr sealing_;
  contextPtr opening_;
  std::array<std::uint8_t, 256 * kNonce> nonces_{};
  // Starting at the end makes the first seal draw random bytes instead of using the zeroed array.
  std::size_t noncesAt_ = nonces_.size();
};

}  // namespace

corbel::types::Result<std::unique_ptr<datagramSealer>> newAesGcmSealer(
    std::span<const std::uint8_t, 32> password) {
  auto sealing = keyedContext(password, true);
  auto opening = keyedContext(password, false);
  if (!sealing || !opening) return corbel::types::Failure::text("AES-GCM is not available");
  return std::unique_ptr<datagramSealer>(
      std::make_unique<aesGcmSealer>(std::move(sealing), std::move(opening)));
}

}  // namespace ostrelld::core::kcp
