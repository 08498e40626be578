/*
 * Builds and opens the messages that set up and carry an encrypted session. An offer is signed
 * first and then sealed under a key shared between a fresh ephemeral key and the recipient's key,
 * so a reader opens the box first and checks the signature second. Traffic is built in its buffer
 * from back to front. It is read in two steps: parseTraffic yields the counters, and openTraffic
 * then needs that same header to find and open the box.
 */
#include "corbel/encrypted/session_messages.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "corbel/network/wire.hpp"
#include "corbel/types/fatal.hpp"

namespace corbel::encrypted {

namespace {

constexpr std::size_t kSignedSize = 32 + 32 + 32 + 8 + 8;  // E, current, next, keySeq, seq

// Fills all eight bytes from the last to the first: 0x0102 becomes six zero bytes, then 01 02.
// getBigEndian undoes it.
void putBigEndian(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t getBigEndian(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// The signed part of the offer, after the signature: current, next, keySeq, seq.
void putOffer(std::uint8_t* out, const sessionInit& init) {
  // Writes exactly 80 bytes. decryptInit reads the same fields at these offsets plus 64, the
  // length of the signature, so the two must change together.
  std::copy(init.current.begin(), init.current.end(), out);
  std::copy(init.next.begin(), init.next.end(), out + 32);
  putBigEndian(out + 64, init.keySeq);
  putBigEndian(out + 72, init.seq);
}

}  // namespace

sessionInit newSessionInit(const boxPub& current, const boxPub& next, std::uint64_t keySeq) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives 0; a negative count cast to unsigned would become a huge seq.
  return {current, next, keySeq, static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0))};
}

void encryptInit(types::Bytes& out, sessionType type, const sessionInit& init, const edPriv& self,
                 const edPub& to, std::span<const std::uint8_t> group) {
  // Each message gets its own key pair and so its own shared key, which is why boxSeal below can
  // use the fixed nonce 0.
  const boxKeys ephemeral = newBoxKeys();
  const boxPub recipient = toBox(to);

  // The ephemeral key is signed too, but not repeated inside the box, since it already travels in
  // clear: of the 112 signed bytes, 80 follow the 64-byte signature in plain, 144 in all.
  std::array<std::uint8_t, kSignedSize> toSign;
  std::copy(ephemeral.pub.begin(), ephemeral.pub.end(), toSign.begin());
  putOffer(toSign.data() + 32, init);
  const edSig sig = edSign(toSign, self, group);

  std::array<std::uint8_t, kSessionInitPlainSize> plain;
  std::copy(sig.begin(), sig.end(), plain.begin());
  std::copy(toSign.begin() + 32, toSign.end(), plain.begin() + 64);

  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), ephemeral.pub.begin(), ephemeral.pub.end());
  boxShared shared = boxSharedKey(recipient, ephemeral.priv);
  boxSeal(out, plain, 0, shared);
  sodium_memzero(shared.data(), shared.size());
  // Counted from start because out may already hold other data. Type, ephemeral key and plain take
  // 1 + 32 + 144 bytes, which leaves 16 of the 193 for the box overhead.
  if (out.size() - start != kSessionInitSize) types::fatal();
}

std::optional<sessionInit> decryptInit(std::span<const std::uint8_t> msg, const boxPriv& self,
                                       const edPub& from, std::span<const std::uint8_t> group) {
  // The exact length is what lets the fixed offsets below go unchecked.
  if (msg.size() != kSessionInitSize) return std::nullopt;
  boxPub ephemeral;
  std::copy_n(msg.begin() + 1, 32, ephemeral.begin());
  boxShared shared = boxSharedKey(ephemeral, self);
  std::array<std::uint8_t, kSessionInitSize - 33> sealed;
  std::copy(msg.begin() + 33, msg.end(), sealed.begin());
  const bool opened = boxOpenInPlace(sealed, 0, shared);
  sodium_memzero(shared.data(), shared.size());
  if (!opened) return std::nullopt;
  const std::uint8_t* plain = sealed.data() + kBoxOverhead;

  sessionInit init;
  std::copy_n(plain + 64, 32, init.current.begin());
  std::copy_n(plain + 96, 32, init.next.begin());
  init.keySeq = getBigEndian(plain + 128);
  init.seq = getBigEndian(plain + 136);

  edSig sig;
  std::copy_n(plain, sig.size(), sig.begin());
  std::array<std::uint8_t, kSignedSize> signedBytes;
  std::copy(ephemeral.begin(), ephemeral.end(), signedBytes.begin());
  std::copy_n(plain + 64, kSignedSize - 32, signedBytes.begin() + 32);
  if (!edCheck(signedBytes, sig, from, group)) return std::nullopt;
  return init;
}

void sealTraffic(types::PacketBuffer& packet, const trafficHeader& header, const boxPub& nextPub,
                 const boxShared& key) {
  // Each prepend goes in front of the last, so the fields are added in reverse. The header comes
  // after sealing because boxSealInPlace covers all that the packet holds at that point.
  auto next = packet.prepend(nextPub.size());
  std::copy(nextPub.begin(), nextPub.end(), next.begin());
  packet.prepend(kBoxOverhead);
  boxSealInPlace(packet.bytes(), header.nonce, key);
  const std::size_t size = 1 + network::wireSizeUint(header.senderKeySeq) +
                           network::wireSizeUint(header.receiverKeySeq) +
                           network::wireSizeUint(header.nonce);
  auto out = packet.prepend(size);
  out[0] = static_cast<std::uint8_t>(sessionType::traffic);
  std::size_t at = 1;
  at += network::wirePutUint(out.subspan(at), header.senderKeySeq);
  at += network::wirePutUint(out.subspan(at), header.receiverKeySeq);
  network::wirePutUint(out.subspan(at), header.nonce);
}

std::optional<trafficHeader> parseTraffic(std::span<const std::uint8_t> msg) {
  if (msg.size() < kSessionTrafficMinSize) return std::nullopt;
  if (msg[0] != static_cast<std::uint8_t>(sessionType::traffic)) return std::nullopt;
  trafficHeader h;
  auto rest = msg.subspan(1);
  if (!network::wireChopUint(h.senderKeySeq, rest) ||
      !network::wireChopUint(h.receiverKeySeq, rest) || !network::wireChopUint(h.nonce, rest)) {
    return std::nullopt;
  }
  // Each chop shortens rest, so the difference is the header's length: 4 when all three counters
  // take one byte.
  h.size = msg.size() - rest.size();
  return h;
}

trafficOpened openTraffic(types::PacketBuffer& packet, const trafficHeader& header,
                          const boxShared& key, boxPub& nextPub) {
  auto box = packet.bytes().subspan(header.size);
  if (!boxOpenInPlace(box, header.nonce, key)) return trafficOpened::badTag;
  if (box.size() < kBoxOverhead + nextPub.size()) return trafficOpened::noKey;
  // Reached only once the box has verified, so nextPub keeps its old value on badTag and noKey.
  std::copy_n(box.begin() + kBoxOverhead, nextPub.size(), nextPub.begin());
  packet.consume(header.size + kBoxOverhead + nextPub.size());
  return trafficOpened::ok;
}

}  // namespace corbel::encrypted
