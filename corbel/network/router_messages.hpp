// The spanning tree's signed records: the challenge a node sends a neighbour, the neighbour's
// signed answer, the per-node info that the router keeps, and the announcement that carries it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "corbel/network/wire.hpp"
#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"

namespace corbel::network {

using types::PrivateKey;
using types::PublicKey;
using types::Signature;

// The bytes that both ends of a parent relation sign: two keys and up to three integers, held in
// place so that signing and checking allocate nothing.
class sigBytes {
 public:
  static constexpr std::size_t kMaxSize = 2 * types::kPublicKeySize + 3 * kWireMaxUintSize;

  void appendKey(const PublicKey& key);
  void appendUint(std::uint64_t v);
  std::span<const std::uint8_t> view() const { return {buf_.data(), len_}; }

 private:
  std::array<std::uint8_t, kMaxSize> buf_{};
  std::size_t len_ = 0;
};

// Plain Ed25519 (no pre-hash, no context). The private key is the seed followed by the public key.
Signature sign(const PrivateKey& key, std::span<const std::uint8_t> message);
bool verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

// A challenge sent to a neighbour.
struct routerSigReq {
  std::uint64_t seq = 0;
  std::uint64_t nonce = 0;

  std::size_t size() const;
  void encode(Bytes& out) const;
  bool chop(std::span<const std::uint8_t>& buf);
  types::Status decode(std::span<const std::uint8_t> data) { return wireDecode(*this, data); }
  // node key, parent key, seq, nonce.
  sigBytes bytesForSig(const PublicKey& node, const PublicKey& parent) const;

  friend bool operator==(const routerSigReq&, const routerSigReq&) = default;
};

// A neighbour's answer: the challenge, the port under which it knows the requester, and its
// signature as parent.
struct routerSigRes : routerSigReq {
  peerPort port = 0;
  Signature psig{};

  std::size_t size() const;
  void encode(Bytes& out) const;
  bool chop(std::span<const std::uint8_t>& buf);
  types::Status decode(std::span<const std::uint8_t> data) { return wireDecode(*this, data); }
  // The request's bytes, then port.
  sigBytes bytesForSig(const PublicKey& node, const PublicKey& parent) const;
  // psig is the parent's over this relation; port 0 only describes a root (node == parent).
  bool check(const PublicKey& node, const PublicKey& parent) const;

  friend bool operator==(const routerSigRes&, const routerSigRes&) = default;
};

struct routerAnnounce;

// What the router stores per node: its parent relation with both signatures.
struct routerInfo : routerSigRes {
  PublicKey parent{};
  Signature sig{};

  routerAnnounce getAnnounce(const PublicKey& key) const;

  friend bool operator==(const routerInfo&, const routerInfo&) = default;
};

// A node's info as sent on the wire, naming the node. A root's has key == parent, port 0 and
// psig == sig.
struct routerAnnounce : routerSigRes {
  PublicKey key{};
  PublicKey parent{};
  Signature sig{};

  std::size_t size() const;
  void encode(Bytes& out) const;
  bool chop(std::span<const std::uint8_t>& buf);
  types::Status decode(std::span<const std::uint8_t> data) { return wireDecode(*this, data); }
  // Both signatures over the relation, psig by parent and sig by key.
  bool check() const;
  // The stored form, without key.
  routerInfo getInfo() const;

  friend bool operator==(const routerAnnounce&, const routerAnnounce&) = default;
};

}  // namespace corbel::network
