// Session inits and acks as a receiver opens them, with fixed keys on both sides: hostile bytes of
// any length, hostile plaintext sealed so that it opens (its fields parsed and its signature
// checked), hostile offers that the sender did sign, and offers sealed by encryptInit itself. The
// harness seals and signs with libsodium directly, so that the wire format is checked from outside.
// The key conversions are checked against libsodium's on the way.
//
// Input: byte 0 is the mode (see `mode`) and its flags; the rest is the mode's material.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <span>

#include "corbel/encrypted/crypto.hpp"
#include "corbel/encrypted/internal/e2c/e2c.hpp"
#include "corbel/encrypted/session_messages.hpp"
#include "corbel/types/addr.hpp"
#include "message_fuzz.hpp"
#include "session_fuzz.hpp"

namespace {

using namespace corbel::encrypted::fuzz;

using namespace corbel;
using namespace corbel::encrypted;

enum class mode : std::uint8_t {
  raw,       // the bytes as a message, and as keys for the conversions
  sealed,    // the bytes as plaintext, sealed to the receiver: opens, never authenticates
  signedBy,  // the bytes as an offer, signed by the sender and sealed: decrypts to itself
  encrypted  // the bytes as a record, through encryptInit and back
};
constexpr std::uint8_t kModes = 4;
// Flags in byte 0 above the mode.
constexpr std::uint8_t kWithGroup = 1 << 2;     // sign and check with the group secret
constexpr std::uint8_t kOwnEphemeral = 1 << 3;  // the ephemeral key from the input, not fixed
constexpr std::uint8_t kOtherFrom = 1 << 4;     // sealed: check against a key from the input

struct bed {
  bed() {
    if (sodium_init() < 0) std::abort();
    groupOn = newGroupAuth(std::span<const std::uint8_t>(kPassword));
    FUZZ_CHECK(groupOn.enabled && !groupOff.enabled);
    // The receiver's X25519 key pair as the session layer derives it: the private half is the
    // unclamped first half of SHA-512 of the seed, the public half the conversion of its Ed25519
    // key, and the two belong together.
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest;
    crypto_hash_sha512(digest.data(), receiver.priv.data(), 32);
    FUZZ_CHECK(std::equal(receiverBox.begin(), receiverBox.end(), digest.begin()));
    boxPub derived;
    crypto_scalarmult_base(derived.data(), receiverBox.data());
    FUZZ_CHECK(derived == receiverBoxPub);
    fixedEphemeral.priv.fill(0x5a);
    crypto_scalarmult_base(fixedEphemeral.pub.data(), fixedEphemeral.priv.data());
  }

  static constexpr std::array<std::uint8_t, 8> kPassword{'f', 'u', 'z', 'z', 'p', 'a', 's', 's'};
  edKeys sender = seeded(1);
  edKeys receiver = seeded(2);
  edKeys stranger = seeded(3);
  boxPriv receiverBox = e2c::Ed25519PrivateKeyToCurve25519(receiver.priv);
  boxPub receiverBoxPub = toBox(receiver.pub);
  boxKeys fixedEphemeral{};
  groupAuth groupOn;
  groupAuth groupOff;
};

bed& theBed() {
  static bed* const b = new bed;  // lives for the whole fuzzing run
  return *b;
}

// Takes n bytes from the front of `in`, zero-padded when it runs short.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t>& in) {
  std::array<std::uint8_t, N> out{};
  const std::size_t n = std::min(N, in.size());
  std::copy_n(in.begin(), n, out.begin());
  in = in.subspan(n);
  return out;
}

std::uint64_t bigEndian(const std::array<std::uint8_t, 8>& b) {
  std::uint64_t v = 0;
  for (const std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The 193-byte message: type, E, then the plaintext sealed under nonce 0 with the key the
// receiver derives from E.
types::Bytes seal(std::uint8_t type, const boxPub& e,
                  const std::array<std::uint8_t, kSessionInitPlainSize>& plain) {
  bed& b = theBed();
  types::Bytes msg(kSessionInitSize);
  msg[0] = type;
  std::copy(e.begin(), e.end(), msg.begin() + 1);
  const boxShared key = shared(e, b.receiverBox);
  const std::array<std::uint8_t, kBoxNonceSize> nonce{};
  crypto_secretbox_easy(msg.data() + 33, plain.data(), plain.size(), nonce.data(), key.data());
  return msg;
}

// The offer's 80 signed bytes after E: current, next, keySeq and seq (big-endian).
std::array<std::uint8_t, 80> offerBytes(const sessionInit& init) {
  std::array<std::uint8_t, 80> out{};
  std::copy(init.current.begin(), init.current.end(), out.begin());
  std::copy(init.next.begin(), init.next.end(), out.begin() + 32);
  for (int i = 0; i < 8; ++i) {
    out[64 + i] = static_cast<std::uint8_t>(init.keySeq >> (56 - 8 * i));
    out[72 + i] = static_cast<std::uint8_t>(init.seq >> (56 - 8 * i));
  }
  return out;
}

// Checks that `msg` verifies for `from` under `group`, from outside the session layer: open with
// the receiver's key, then the signature over group ‖ E ‖ offer. The record, or nothing.
std::optional<sessionInit> openByHand(std::span<const std::uint8_t> msg, const edPub& from,
                                      const groupAuth& group) {
  bed& b = theBed();
  if (msg.size() != kSessionInitSize) return std::nullopt;
  boxPub e;
  std::copy_n(msg.begin() + 1, 32, e.begin());
  const boxShared key = shared(e, b.receiverBox);
  const std::array<std::uint8_t, kBoxNonceSize> nonce{};
  std::array<std::uint8_t, kSessionInitPlainSize> plain;
  if (crypto_secretbox_open_easy(plain.data(), msg.data() + 33, msg.size() - 33, nonce.data(),
                                 key.data()) != 0) {
    return std::nullopt;
  }
  types::Bytes signedBytes;
  const auto g = group.bytes();
  signedBytes.insert(signedBytes.end(), g.begin(), g.end());
  signedBytes.insert(signedBytes.end(), e.begin(), e.end());
  signedBytes.insert(signedBytes.end(), plain.begin() + 64, plain.end());
  if (crypto_sign_verify_detached(plain.data(), signedBytes.data(), signedBytes.size(),
                                  from.data()) != 0) {
    return std::nullopt;
  }
  sessionInit init;
  std::copy_n(plain.begin() + 64, 32, init.current.begin());
  std::copy_n(plain.begin() + 96, 32, init.next.begin());
  std::span<const std::uint8_t> rest(plain.begin() + 128, 16);
  init.keySeq = bigEndian(take<8>(rest));
  init.seq = bigEndian(take<8>(rest));
  return init;
}

sessionInit recordFrom(std::span<const std::uint8_t>& in) {
  sessionInit init;
  init.current = {take<32>(in)};
  init.next = {take<32>(in)};
  init.keySeq = bigEndian(take<8>(in));
  init.seq = bigEndian(take<8>(in));
  return init;
}

// The conversions of keys from the input: where libsodium's stricter conversion accepts a public
// key, both agree; the private conversion is the first half of SHA-512 of the seed.
void checkConversions(std::span<const std::uint8_t> in) {
  const auto key = in.first(std::min<std::size_t>(in.size(), 32));
  const boxPub u = e2c::Ed25519PublicKeyToCurve25519(key);
  std::array<std::uint8_t, 32> full{};
  std::copy(key.begin(), key.end(), full.begin());
  std::array<std::uint8_t, 32> theirs;
  if (crypto_sign_ed25519_pk_to_curve25519(theirs.data(), full.data()) == 0) {
    FUZZ_CHECK(std::equal(theirs.begin(), theirs.end(), u.begin()));
  }
  if (key.size() == 32) {
    edPub pub;
    std::copy(full.begin(), full.end(), pub.begin());
    FUZZ_CHECK(toBox(pub) == u);
    const boxPriv priv = e2c::Ed25519PrivateKeyToCurve25519(key);
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest;
    crypto_hash_sha512(digest.data(), key.data(), 32);
    FUZZ_CHECK(std::equal(priv.begin(), priv.end(), digest.begin()));
  }
}

void runRaw(std::span<const std::uint8_t> in) {
  bed& b = theBed();
  for (const groupAuth* g : {&b.groupOff, &b.groupOn}) {
    const auto got = decryptInit(in, b.receiverBox, b.sender.pub, g->bytes());
    if (in.size() != kSessionInitSize) FUZZ_CHECK(!got);
    // Only a message that verifies by hand decrypts, and to what it holds.
    const auto byHand = openByHand(in, b.sender.pub, *g);
    FUZZ_CHECK(got == byHand);
  }
  checkConversions(in);
}

void runSealed(std::uint8_t flags, std::span<const std::uint8_t> in) {
  bed& b = theBed();
  const std::uint8_t type = take<1>(in)[0];
  const boxPub e = (flags & kOwnEphemeral) ? boxPub{take<32>(in)} : b.fixedEphemeral.pub;
  const edPub from = (flags & kOtherFrom) ? edPub{take<32>(in)} : b.sender.pub;
  const auto plain = take<kSessionInitPlainSize>(in);
  const types::Bytes msg = seal(type, e, plain);
  const groupAuth& g = (flags & kWithGroup) ? b.groupOn : b.groupOff;
  // The body opens (the fields are parsed), but nobody signed it: no key accepts it.
  FUZZ_CHECK(!decryptInit(msg, b.receiverBox, from, g.bytes()));
}

void runSigned(std::uint8_t flags, std::span<const std::uint8_t> in) {
  bed& b = theBed();
  const std::uint8_t type = take<1>(in)[0];
  const boxPub e = (flags & kOwnEphemeral) ? boxPub{take<32>(in)} : b.fixedEphemeral.pub;
  const std::array<std::uint8_t, 2> flip = take<2>(in);
  const sessionInit init = recordFrom(in);
  const groupAuth& g = (flags & kWithGroup) ? b.groupOn : b.groupOff;
  const groupAuth& other = (flags & kWithGroup) ? b.groupOff : b.groupOn;

  // Signed by the sender over group ‖ E ‖ offer; the plaintext is the signature, then the offer.
  const auto offer = offerBytes(init);
  types::Bytes toSign;
  const auto gb = g.bytes();
  toSign.insert(toSign.end(), gb.begin(), gb.end());
  toSign.insert(toSign.end(), e.begin(), e.end());
  toSign.insert(toSign.end(), offer.begin(), offer.end());
  std::array<std::uint8_t, kSessionInitPlainSize> plain{};
  crypto_sign_detached(plain.data(), nullptr, toSign.data(), toSign.size(), b.sender.priv.data());
  std::copy(offer.begin(), offer.end(), plain.begin() + 64);
  types::Bytes msg = seal(type, e, plain);

  FUZZ_CHECK(decryptInit(msg, b.receiverBox, b.sender.pub, g.bytes()) == init);
  // Any other length is refused.
  types::Bytes longer = msg;
  longer.push_back(flip[1]);
  FUZZ_CHECK(!decryptInit(longer, b.receiverBox, b.sender.pub, g.bytes()));
  FUZZ_CHECK(
      !decryptInit(std::span(msg).first(msg.size() - 1), b.receiverBox, b.sender.pub, g.bytes()));

  // One of the ways to get it wrong, so that each input pays for one more check only.
  switch (flip[1] >> 3 & 3) {
    case 0:  // the other group setting
      FUZZ_CHECK(!decryptInit(msg, b.receiverBox, b.sender.pub, other.bytes()));
      break;
    case 1:  // another sender
      FUZZ_CHECK(!decryptInit(msg, b.receiverBox, b.stranger.pub, g.bytes()));
      break;
    case 2: {
      // Another receiver cannot open it, unless the sender chose a low-order E: the shared key is
      // then the same for every receiver, which only the sender's own offer pays for.
      const boxPriv strangerBox = e2c::Ed25519PrivateKeyToCurve25519(b.stranger.priv);
      std::array<std::uint8_t, 32> product;
      if (crypto_scalarmult(product.data(), strangerBox.data(), e.data()) == 0) {
        FUZZ_CHECK(!decryptInit(msg, strangerBox, b.sender.pub, g.bytes()));
      } else {
        FUZZ_CHECK(decryptInit(msg, strangerBox, b.sender.pub, g.bytes()) == init);
      }
      break;
    }
    default: {
      // One changed bit anywhere after the type byte breaks it; the type byte is not examined.
      const std::size_t at = flip[0] % kSessionInitSize;
      msg[at] ^= static_cast<std::uint8_t>(1u << (flip[1] % 8));
      const auto changed = decryptInit(msg, b.receiverBox, b.sender.pub, g.bytes());
      if (at == 0) {
        FUZZ_CHECK(changed == init);
      } else {
        FUZZ_CHECK(!changed);
      }
      break;
    }
  }
}

void runEncrypted(std::uint8_t flags, std::span<const std::uint8_t> in) {
  bed& b = theBed();
  const std::uint8_t prefix = take<1>(in)[0] % 8;
  const sessionType type = (flags & kOwnEphemeral) ? sessionType::ack : sessionType::init;
  const sessionInit init = recordFrom(in);
  const groupAuth& g = (flags & kWithGroup) ? b.groupOn : b.groupOff;

  // encryptInit appends to what is there.
  types::Bytes out(prefix, 0xee);
  encryptInit(out, type, init, b.sender.priv, b.receiver.pub, g.bytes());
  FUZZ_CHECK(out.size() == prefix + kSessionInitSize);
  FUZZ_CHECK(std::all_of(out.begin(), out.begin() + prefix, [](auto x) { return x == 0xee; }));
  const auto msg = std::span<const std::uint8_t>(out).subspan(prefix);
  FUZZ_CHECK(msg[0] == static_cast<std::uint8_t>(type));
  FUZZ_CHECK(decryptInit(msg, b.receiverBox, b.sender.pub, g.bytes()) == init);
  FUZZ_CHECK(openByHand(msg, b.sender.pub, g) == init);
  FUZZ_CHECK(!openByHand(msg, b.sender.pub, (flags & kWithGroup) ? b.groupOff : b.groupOn));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  theBed();
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (static_cast<mode>(flags % kModes)) {
    case mode::raw:
      runRaw(in);
      break;
    case mode::sealed:
      runSealed(flags, in);
      break;
    case mode::signedBy:
      runSigned(flags, in);
      break;
    case mode::encrypted:
      runEncrypted(flags, in);
      break;
  }
  return 0;
}
