/*
 * Turns the signed records of the spanning tree into bytes and back, and makes and checks their
 * signatures. The records nest: a response's wire form and signed bytes both begin with the
 * request's, and an announcement carries a response between its two keys and a second signature.
 * Parent and node sign the same bytes, so any change to the order of appends in bytesForSig
 * invalidates the signatures of nodes that keep the old order. Converting between announcement and
 * stored info only copies the signatures.
 */
#include "corbel/network/router_messages.hpp"

#include <sodium.h>

#include <algorithm>

#include "corbel/types/fatal.hpp"

namespace corbel::network {
namespace {

// The static initialiser runs once even when threads race here, and later calls only test its
// result. sodium_init returns 1 when the library was already initialised, so the test is for a
// negative value.
void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) types::fatal();
}

}  // namespace

void sigBytes::appendKey(const PublicKey& key) {
  // Tested before copying, because std::copy would otherwise write past the fixed array.
  if (kMaxSize - len_ < key.size()) types::fatal();
  std::copy(key.begin(), key.end(), buf_.begin() + static_cast<std::ptrdiff_t>(len_));
  len_ += key.size();
}

void sigBytes::appendUint(std::uint64_t v) {
  len_ += wirePutUint(std::span(buf_).subspan(len_), v);
}

Signature sign(const PrivateKey& key, std::span<const std::uint8_t> message) {
  ensureSodium();
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.data());
  return sig;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  ensureSodium();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

// --- routerSigReq --------------------------------------------------------------------------------

std::size_t routerSigReq::size() const {
  return wireSizeUint(seq) + wireSizeUint(nonce);
}

void routerSigReq::encode(Bytes& out) const {
  const std::size_t start = out.size();
  wireAppendUint(out, seq);
  wireAppendUint(out, nonce);
  wireCheckAppended(out, start, size());
}

bool routerSigReq::chop(std::span<const std::uint8_t>& buf) {
  // Parsing works on copies of the span and the record, so input that ends after seq changes
  // neither the caller's position nor this record.
  std::span<const std::uint8_t> rest = buf;
  routerSigReq tmp;
  if (!wireChopUint(tmp.seq, rest) || !wireChopUint(tmp.nonce, rest)) return false;
  *this = tmp;
  buf = rest;
  return true;
}

sigBytes routerSigReq::bytesForSig(const PublicKey& node, const PublicKey& parent) const {
  sigBytes out;
  out.appendKey(node);
  out.appendKey(parent);
  out.appendUint(seq);
  out.appendUint(nonce);
  return out;
}

// --- routerSigRes --------------------------------------------------------------------------------

std::size_t routerSigRes::size() const {
  return routerSigReq::size() + wireSizeUint(port) + psig.size();
}

void routerSigRes::encode(Bytes& out) const {
  const std::size_t start = out.size();
  routerSigReq::encode(out);
  wireAppendUint(out, port);
  wireAppendSlice(out, psig);
  wireCheckAppended(out, start, size());
}

bool routerSigRes::chop(std::span<const std::uint8_t>& buf) {
  std::span<const std::uint8_t> rest = buf;
  routerSigRes tmp;
  // The base call must be qualified: a plain chop would name this function and recurse.
  if (!tmp.routerSigReq::chop(rest) || !wireChopUint(tmp.port, rest) ||
      !wireChopSlice(tmp.psig, rest)) {
    return false;
  }
  *this = tmp;
  buf = rest;
  return true;
}

sigBytes routerSigRes::bytesForSig(const PublicKey& node, const PublicKey& parent) const {
  // The port follows the request's bytes, so the parent's signature also fixes the port: a node
  // that announces another one fails the check.
  sigBytes out = routerSigReq::bytesForSig(node, parent);
  out.appendUint(port);
  return out;
}

bool routerSigRes::check(const PublicKey& node, const PublicKey& parent) const {
  // A path on the wire ends at port 0, so a child under that port could not be addressed. The test
  // also comes before the costlier signature check.
  if (port == 0 && node != parent) return false;
  return verify(parent, bytesForSig(node, parent).view(), psig);
}

// --- routerInfo ----------------------------------------------------------------------------------

routerAnnounce routerInfo::getAnnounce(const PublicKey& key) const {
  // Copying *this into the base keeps only the response part, so parent and sig are passed
  // separately.
  return routerAnnounce{*this, key, parent, sig};
}

// --- routerAnnounce ------------------------------------------------------------------------------

std::size_t routerAnnounce::size() const {
  return key.size() + parent.size() + routerSigRes::size() + sig.size();
}

void routerAnnounce::encode(Bytes& out) const {
  const std::size_t start = out.size();
  wireAppendSlice(out, key);
  wireAppendSlice(out, parent);
  routerSigRes::encode(out);
  wireAppendSlice(out, sig);
  wireCheckAppended(out, start, size());
}

bool routerAnnounce::chop(std::span<const std::uint8_t>& buf) {
  std::span<const std::uint8_t> rest = buf;
  routerAnnounce tmp;
  if (!wireChopSlice(tmp.key, rest) || !wireChopSlice(tmp.parent, rest) ||
      !tmp.routerSigRes::chop(rest) || !wireChopSlice(tmp.sig, rest)) {
    return false;
  }
  *this = tmp;
  buf = rest;
  return true;
}

bool routerAnnounce::check() const {
  if (port == 0 && key != parent) return false;
  const sigBytes bytes = bytesForSig(key, parent);
  // The node's own signature goes first because the shortcut for roots below relies on it having
  // been verified.
  if (!verify(key, bytes.view(), sig)) return false;
  // A root signs as its own parent; the second verification would repeat the first.
  if (key == parent && psig == sig) return true;
  return verify(parent, bytes.view(), psig);
}

routerInfo routerAnnounce::getInfo() const {
  // The key is dropped here, so whoever stores the info has to keep it under that key.
  return routerInfo{*this, parent, sig};
}

}  // namespace corbel::network
