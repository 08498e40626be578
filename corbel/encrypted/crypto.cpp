/*
 * Wraps libsodium for the session handshake and for packet encryption. A password becomes a group
 * secret, which edSign and edCheck put in front of the message, so signatures verify between
 * holders of the same password. A pair from newBoxKeys and the peer's public key go through
 * boxSharedKey into the key that the seal and open functions use. Those take a counter that
 * boxNonce spreads into a full nonce; callers must never seal two messages with the same key and
 * counter. Nothing is kept between calls.
 */
#include "corbel/encrypted/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corbel/encrypted/internal/e2c/e2c.hpp"
#include "corbel/types/fatal.hpp"

#ifdef __linux__
#include <sys/random.h>

#include <cerrno>
#endif

namespace corbel::encrypted {
namespace {

// Precedes the password in the group-secret digest; every node of a network must use the same.
constexpr char kGroupLabel[] = "ostrelld encrypted";  // with its terminating zero byte
static_assert(sizeof(kGroupLabel) == 19);

// The header writes these sizes as plain numbers and the calls below pass bare pointers, so a
// mismatch with libsodium would read or write past an array. These checks turn it into a build
// error.
static_assert(kBoxOverhead == crypto_secretbox_MACBYTES);
static_assert(kBoxNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(sizeof(boxShared) == crypto_secretbox_KEYBYTES);
static_assert(sizeof(edSig) == crypto_sign_BYTES);
static_assert(sizeof(edPriv) == crypto_sign_SECRETKEYBYTES);

// Calls `fn` with `group` ‖ `message` in one piece (the message itself when `group` is empty).
// Handshake messages are small: they are joined on the stack.
template <typename Fn>
auto withGroup(std::span<const std::uint8_t> message, std::span<const std::uint8_t> group, Fn fn) {
  // No copy is made here. In either case `fn` must not return anything that points into its
  // argument, since a joined copy dies with this call.
  if (group.empty()) return fn(message);
  const std::size_t n = group.size() + message.size();
  std::array<std::uint8_t, 512> stack;
  types::Bytes heap;
  std::uint8_t* joined = stack.data();
  // A 32-byte group secret with a 480-byte message makes exactly 512 and stays on the stack; one
  // byte more goes to the heap.
  if (n > stack.size()) {
    heap.resize(n);
    joined = heap.data();
  }
  std::memcpy(joined, group.data(), group.size());
  // The data pointer of an empty span may be null, which memcpy does not allow even for zero
  // bytes.
  if (!message.empty()) std::memcpy(joined + group.size(), message.data(), message.size());
  return fn(std::span<const std::uint8_t>(joined, n));
}

#ifdef __linux__
// A failing random source leaves nothing safe to do: the keys would be guessable.
[[noreturn]] void keysFailed() {
  std::fputs("failed to generate keys\n", stderr);
  std::abort();
}
#endif

void randomBytes(std::span<std::uint8_t> out) {
#ifdef __linux__
  // getrandom reports failure, unlike randombytes_buf; it blocks only until the pool is seeded.
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so each round continues at `got`. An interrupted
  // call is retried without moving on.
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      keysFailed();
    }
    got += static_cast<std::size_t>(n);
  }
#else
  randombytes_buf(out.data(), out.size());
#endif
}

}  // namespace

groupAuth newGroupAuth(std::span<const std::uint8_t> password) {
  groupAuth g;
  // Leaves `enabled` false, so bytes() yields an empty span and signatures cover the message
  // alone.
  if (password.empty()) return g;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kGroupLabel),
                            sizeof(kGroupLabel));
  crypto_hash_sha256_update(&st, password.data(), password.size());
  crypto_hash_sha256_final(&st, g.secret.data());
  // The hash state still holds material derived from the password.
  sodium_memzero(&st, sizeof st);
  g.enabled = true;
  return g;
}

boxPub toBox(const edPub& key) {
  return e2c::Ed25519PublicKeyToCurve25519(key);
}

edSig edSign(std::span<const std::uint8_t> message, const edPriv& key,
             std::span<const std::uint8_t> group) {
  edSig sig;
  withGroup(message, group, [&](std::span<const std::uint8_t> m) {
    // libsodium takes the seed and the public key from the two halves of the 64-byte `key`, so
    // both must belong together.
    crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), key.data());
  });
  return sig;
}

bool edCheck(std::span<const std::uint8_t> message, const edSig& sig, const edPub& key,
             std::span<const std::uint8_t> group) {
  // Turns a bad key away before the message is joined or any signature arithmetic is done.
  if (!types::IsPublicKeyValid(key)) return false;
  return withGroup(message, group, [&](std::span<const std::uint8_t> m) {
    return crypto_sign_verify_detached(sig.data(), m.data(), m.size(), key.data()) == 0;
  });
}

boxKeys newBoxKeys() {
  boxKeys k;
  randomBytes(k.priv);
  // The multiplication clamps its own copy of the scalar, so `priv` keeps the raw random bytes.
  crypto_scalarmult_base(k.pub.data(), k.priv.data());
  return k;
}

boxShared boxSharedKey(const boxPub& pub, const boxPriv& priv) {
  // crypto_box_beforenm without its refusal of an all-zero X25519 result. Some of libsodium's
  // implementations refuse a low-order point before writing anything: X25519 of it is zero.
  std::array<std::uint8_t, crypto_scalarmult_BYTES> s;
  if (crypto_scalarmult_curve25519(s.data(), priv.data(), pub.data()) != 0) s.fill(0);
  static constexpr std::uint8_t kZero[16] = {};
  boxShared k;
  // The null last argument selects Salsa20's standard constant. Together with the zero input block
  // this matches crypto_box_beforenm, so both ends derive the same key.
  crypto_core_hsalsa20(k.data(), kZero, s.data(), nullptr);
  sodium_memzero(s.data(), s.size());
  return k;
}

std::array<std::uint8_t, kBoxNonceSize> boxNonce(std::uint64_t counter) {
  std::array<std::uint8_t, kBoxNonceSize> n{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Counter 0x0102 puts 02 in n[23] and 01 in n[22]; the bytes in front stay zero.
    n[kBoxNonceSize - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
  return n;
}

void boxSeal(types::Bytes& out, std::span<const std::uint8_t> message, std::uint64_t nonce,
             const boxShared& key) {
  const auto n = boxNonce(nonce);
  std::uint8_t* c = types::grow_bytes(out, kBoxOverhead + message.size());
  crypto_secretbox_easy(c, message.data(), message.size(), n.data(), key.data());
}

bool boxOpen(types::Bytes& out, std::span<const std::uint8_t> sealed, std::uint64_t nonce,
             const boxShared& key) {
  // Without this check the unsigned subtraction below would wrap to a huge length.
  if (sealed.size() < kBoxOverhead) return false;
  const auto n = boxNonce(nonce);
  // Remembered before growing, so that a failed open can cut `out` back to what the caller had.
  const std::size_t at = out.size();
  std::uint8_t* m = types::grow_bytes(out, sealed.size() - kBoxOverhead);
  if (crypto_secretbox_open_easy(m, sealed.data(), sealed.size(), n.data(), key.data()) != 0) {
    out.resize(at);
    return false;
  }
  return true;
}

void boxSealInPlace(std::span<std::uint8_t> box, std::uint64_t nonce, const boxShared& key) {
  // A short box is the caller's mistake when sealing, hence fatal, while boxOpenInPlace reports it
  // as an ordinary failure.
  if (box.size() < kBoxOverhead) types::fatal("a box shorter than its tag");
  const auto n = boxNonce(nonce);
  std::uint8_t* m = box.data() + kBoxOverhead;
  // Source and destination are the same address, which libsodium permits. The layout equals that
  // of boxSeal, so either open function can read the result.
  crypto_secretbox_detached(m, box.data(), m, box.size() - kBoxOverhead, n.data(), key.data());
}

bool boxOpenInPlace(std::span<std::uint8_t> box, std::uint64_t nonce, const boxShared& key) {
  if (box.size() < kBoxOverhead) return false;
  const auto n = boxNonce(nonce);
  std::uint8_t* c = box.data() + kBoxOverhead;
  return crypto_secretbox_open_detached(c, c, box.data(), box.size() - kBoxOverhead, n.data(),
                                        key.data()) == 0;
}

}  // namespace corbel::encrypted
