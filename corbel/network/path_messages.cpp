/*
 * Turns path lookup, notify and broken messages into bytes and back, and signs and checks the
 * signed part of a notify. Each message has a size, an encode and a decode that must agree on the
 * same fields in the same order. Encoders append to the caller's buffer and compare the bytes
 * added with size(). Decoders parse into locals and assign the members only once the whole input
 * has been accepted, so a failed decode leaves the object as it was.
 */
#include "corbel/network/path_messages.hpp"

namespace corbel::network {

// --- lookup --------------------------------------------------------------------------------------

std::size_t pathLookup::size() const {
  // Both keys count at their bare length, with no length prefix, so a change to the fields in
  // encode must be matched here.
  return 2 * types::kPublicKeySize + wireSizePath(from);
}

void pathLookup::encode(Bytes& out) const {
  // `out` may already hold earlier bytes, so the length check has to count from here.
  const std::size_t start = out.size();
  wireAppendSlice(out, source);
  wireAppendSlice(out, dest);
  wireAppendPath(out, from);
  wireCheckAppended(out, start, size());
}

types::Status pathLookup::decode(std::span<const std::uint8_t> data) {
  PublicKey s;
  PublicKey d;
  Path f;
  // `data` is a by-value span that each chop shortens, so the order must match encode; bytes left
  // over make the message invalid.
  if (!wireChopSlice(s, data) || !wireChopSlice(d, data) || !wireChopPath(f, data) ||
      !data.empty()) {
    return types::Error::ErrDecode;
  }
  source = s;
  dest = d;
  from = std::move(f);
  return types::Status::success();
}

// --- notify info ---------------------------------------------------------------------------------

std::size_t pathNotifyInfo::size() const {
  return wireSizeUint(seq) + wireSizePath(path) + types::kSignatureSize;
}

void pathNotifyInfo::encode(Bytes& out) const {
  const std::size_t start = out.size();
  wireAppendUint(out, seq);
  wireAppendPath(out, path);
  wireAppendSlice(out, sig);
  wireCheckAppended(out, start, size());
}

// Unlike the decoders, accepts trailing bytes: `buf` moves past the info on success and stays put
// on failure.
bool pathNotifyInfo::chop(std::span<const std::uint8_t>& buf) {
  auto rest = buf;
  pathNotifyInfo tmp;
  if (!wireChopUint(tmp.seq, rest) || !wireChopPath(tmp.path, rest) ||
      !wireChopSlice(tmp.sig, rest)) {
    return false;
  }
  *this = std::move(tmp);
  buf = rest;
  return true;
}

// Replaces the contents of `out` instead of appending. Only seq and path are covered, in their
// wire form, so signer and checker must build them identically.
void pathNotifyInfo::bytesForSig(Bytes& out) const {
  out.clear();
  wireAppendUint(out, seq);
  wireAppendPath(out, path);
}

// Set seq and path first; changing either afterwards invalidates sig.
void pathNotifyInfo::sign(const PrivateKey& key) {
  Bytes msg;
  bytesForSig(msg);
  sig = network::sign(key, msg);
}

bool pathNotifyInfo::checkSig(const PublicKey& key) const {
  Bytes msg;
  bytesForSig(msg);
  return verify(key, msg, sig);
}

// --- notify --------------------------------------------------------------------------------------

std::size_t pathNotify::size() const {
  return wireSizePath(path) + wireSizeUint(watermark) + 2 * types::kPublicKeySize + info.size();
}

void pathNotify::encode(Bytes& out) const {
  const std::size_t start = out.size();
  wireAppendPath(out, path);
  wireAppendUint(out, watermark);
  wireAppendSlice(out, source);
  wireAppendSlice(out, dest);
  info.encode(out);
  wireCheckAppended(out, start, size());
}

types::Status pathNotify::decode(std::span<const std::uint8_t> data) {
  Path p;
  std::uint64_t w = 0;
  PublicKey s;
  PublicKey d;
  pathNotifyInfo i;
  // The info comes last, and the empty check after it rejects the trailing bytes that chop lets
  // through. Only the layout is tested here; checkSig is a separate step that needs the signer's
  // key.
  if (!wireChopPath(p, data) || !wireChopUint(w, data) || !wireChopSlice(s, data) ||
      !wireChopSlice(d, data) || !i.chop(data) || !data.empty()) {
    return types::Error::ErrDecode;
  }
  path = std::move(p);
  watermark = w;
  source = s;
  dest = d;
  info = std::move(i);
  return types::Status::success();
}

// --- broken --------------------------------------------------------------------------------------

std::size_t pathBroken::size() const {
  // Same leading fields as a notify, without the signed info.
  return wireSizePath(path) + wireSizeUint(watermark) + 2 * types::kPublicKeySize;
}

void pathBroken::encode(Bytes& out) const {
  const std::size_t start = out.size();
  wireAppendPath(out, path);
  wireAppendUint(out, watermark);
  wireAppendSlice(out, source);
  wireAppendSlice(out, dest);
  wireCheckAppended(out, start, size());
}

types::Status pathBroken::decode(std::span<const std::uint8_t> data) {
  Path p;
  std::uint64_t w = 0;
  PublicKey s;
  PublicKey d;
  if (!wireChopPath(p, data) || !wireChopUint(w, data) || !wireChopSlice(s, data) ||
      !wireChopSlice(d, data) || !data.empty()) {
    return types::Error::ErrDecode;
  }
  path = std::move(p);
  watermark = w;
  source = s;
  dest = d;
  return types::Status::success();
}

}  // namespace corbel::network
