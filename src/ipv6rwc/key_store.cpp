#include "src/ipv6rwc/key_store.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "corbel/types/fatal.hpp"
#include "src/ipv6rwc/icmpv6.hpp"

namespace ostrelld::ipv6rwc {
namespace {

using corbel::types::Failure;
using corbel::types::Result;

constexpr std::size_t kSourceOffset = 8;
constexpr std::size_t kDestinationOffset = 24;
// RFC 4443 asks for as much of the invoking packet as fits the minimum MTU; 512 bytes is ours.
constexpr std::size_t kInvokingBytes = 512;

// Callers have checked that `packet` holds a whole IPv6 header.
address::Address addressAt(std::span<const std::uint8_t> packet, std::size_t offset) {
  address::Address addr;
  std::memcpy(addr.data(), packet.data() + offset, addr.size());
  return addr;
}

bool isIPv6(std::span<const std::uint8_t> packet) {
  return (packet[0] >> 4) == 6;
}

template <std::size_t N>
std::size_t sipHash(const std::array<std::uint8_t, N>& bytes,
                    const std::array<std::uint8_t, 16>& secret) {
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  std::uint64_t out = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), bytes.data(), N, secret.data());
  return static_cast<std::size_t>(out);
}

}  // namespace

std::size_t keyStore::secretHash::operator()(const corbel::types::PublicKey& key) const noexcept {
  return sipHash(key, secret);
}

std::size_t keyStore::secretHash::operator()(const address::Address& addr) const noexcept {
  return sipHash(addr, secret);
}

keyStore::secretHash keyStore::secretHash::random() {
  if (sodium_init() < 0) corbel::types::fatal("libsodium cannot start");
  secretHash h;
  randombytes_buf(h.secret.data(), h.secret.size());
  return h;
}

keyStore::keyStore(NodeConn& core, Config config)
    : core_(core),
      address_(address::AddrForKey(core.PublicKey()).value()),
      config_(std::move(config)),
      hash_(secretHash::random()),
      keyToInfo_(0, hash_),
      addrToInfo_(0, hash_),
      addrBuffer_(0, hash_) {}

Result<std::size_t> keyStore::writePC(std::span<const std::uint8_t> p) {
  auto dst = check(p);
  if (!dst) return std::move(dst).error();
  sendToAddress(p, *dst);
  return p.size();
}

void keyStore::writeBatch(std::span<const std::span<const std::uint8_t>> packets,
                          const std::function<void(const corbel::types::Failure&)>& refused,
                          corbel::actor::Actor* from) {
  struct checked {
    std::span<const std::uint8_t> packet;
    address::Address dst;
    bool known;
  };
  // Reused by the one thread that reads the device: a batch allocates nothing.
  thread_local std::vector<checked> valid;
  thread_local std::vector<NodeConn::outgoing> known;
  valid.clear();
  known.clear();
  for (const auto p : packets) {
    if (auto dst = check(p)) {
      valid.push_back({p, *dst, false});
    } else {
      refused(dst.error());
    }
  }
  {
    // One lock for the keys of the whole batch.
    std::lock_guard lock(mutex_);
    const auto t = now();
    expire(t);
    for (checked& c : valid) {
      if (auto found = addrToInfo_.find(c.dst); found != addrToInfo_.end()) {
        resetTimeout(found->second, t);
        known.push_back({c.packet, found->second->key});
        c.known = true;
      }
    }
  }
  if (!known.empty()) {
    if (from != nullptr) {
      core_.OnLoop()->AsyncWriteBatch(*from, known);
    } else {
      core_.WriteBatch(known);
    }
  }
  // A packet to an address without a known key waits for its lookup.
  for (const checked& c : valid) {
    if (!c.known) sendToAddress(c.packet, c.dst);
  }
}

Result<address::Address> keyStore::check(std::span<const std::uint8_t> p) const {
  if (p.empty()) return Failure::text("empty packet");
  if (!isIPv6(p)) return Failure::text("not an IPv6 packet");
  if (p.size() < kIPv6HeaderSize) {
    return Failure::text("undersized IPv6 packet, length: " + std::to_string(p.size()));
  }
  const address::Address src = addressAt(p, kSourceOffset);
  if (src != address_) {
    return Failure::text("incorrect source address: " + address::to_string(src));
  }
  const address::Address dst = addressAt(p, kDestinationOffset);
  if (!address::IsValid(dst)) {
    return Failure::text("invalid destination address: " + address::to_string(dst));
  }
  return dst;
}

void keyStore::sendToAddress(std::span<const std::uint8_t> p, const address::Address& dst) {
  bool known = false;
  corbel::types::PublicKey to{};
  {
    std::lock_guard lock(mutex_);
    const auto t = now();
    expire(t);
    if (auto found = addrToInfo_.find(dst); found != addrToInfo_.end()) {
      resetTimeout(found->second, t);
      to = found->second->key;
      known = true;
    } else {
      keepWaiting(p, dst, t);
    }
  }
  if (known) {
    // Delivery is not reported to the host.
    (void)core_.WriteTo(p, to);
    return;
  }
  // Every packet asks again: an earlier lookup may have been lost.
  core_.SendLookup(address::GetKey(dst));
}

keyInfo keyStore::update(const corbel::types::PublicKey& key) {
  std::vector<std::uint8_t> waiting;
  keyInfo info;
  {
    std::lock_guard lock(mutex_);
    const auto t = now();
    expire(t);
    keyList::iterator record;
    if (auto found = keyToInfo_.find(key); found != keyToInfo_.end()) {
      record = found->second;
    } else {
      const address::Address addr = address::AddrForKey(key).value();
      keys_.push_back(keyInfo{.key = key, .address = addr, .expires = {}});
      record = std::prev(keys_.end());
      keyToInfo_.emplace(key, record);
      // Keys that share an address: the latest one learnt answers for it.
      addrToInfo_.insert_or_assign(addr, record);
      if (auto buffered = addrBuffer_.find(addr); buffered != addrBuffer_.end()) {
        waiting = dropWaiting(buffered->second);
      }
    }
    resetTimeout(record, t);
    info = *record;
  }
  // A waiting packet is a whole IPv6 header at least, never empty.
  if (!waiting.empty()) (void)core_.WriteTo(waiting, key);
  return info;
}

void keyStore::resetTimeout(keyList::iterator info, Clock::time_point now) {
  info->expires = now + config_.expiry;
  keys_.splice(keys_.end(), keys_, info);
}

void keyStore::expire(Clock::time_point now) {
  while (!keys_.empty() && keys_.front().expires <= now) {
    const auto record = keys_.begin();
    // Another key with the same address may have taken the address over since.
    if (auto k = keyToInfo_.find(record->key); k != keyToInfo_.end() && k->second == record) {
      keyToInfo_.erase(k);
    }
    if (auto a = addrToInfo_.find(record->address); a != addrToInfo_.end() && a->second == record) {
      addrToInfo_.erase(a);
    }
    keys_.pop_front();
  }
  while (!buffers_.empty() && buffers_.front().expires <= now) (void)dropWaiting(buffers_.begin());
}

void keyStore::keepWaiting(std::span<const std::uint8_t> p, const address::Address& dst,
                           Clock::time_point now) {
  auto found = addrBuffer_.find(dst);
  if (found == addrBuffer_.end()) {
    buffers_.push_back(buffer{.address = dst, .packet = {}, .expires = {}});
    found = addrBuffer_.emplace(dst, std::prev(buffers_.end())).first;
  } else {
    buffers_.splice(buffers_.end(), buffers_, found->second);
  }
  // Only the latest packet waits; an earlier one is dropped.
  std::vector<std::uint8_t>& packet = found->second->packet;
  waitingBytes_ = waitingBytes_ - packet.size() + p.size();
  packet.assign(p.begin(), p.end());
  found->second->expires = now + config_.expiry;
  while (buffers_.size() > 1 &&
         (buffers_.size() > config_.waitingPackets || waitingBytes_ > config_.waitingBytes)) {
    (void)dropWaiting(buffers_.begin());
  }
}

std::vector<std::uint8_t> keyStore::dropWaiting(bufferList::iterator waiting) {
  std::vector<std::uint8_t> packet = std::move(waiting->packet);
  waitingBytes_ -= packet.size();
  addrBuffer_.erase(waiting->address);
  buffers_.erase(waiting);
  return packet;
}

Result<std::size_t> keyStore::readPC(std::span<std::uint8_t> p) {
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(core_.MTU(), kMaxPacket));
  std::array<std::size_t, 1> size{};
  // A caller's buffer that holds the largest datagram is read into directly.
  if (p.size() >= limit) {
    std::array<std::span<std::uint8_t>, 1> one{p};
    auto got = readBatch(one, size);
    if (!got) return std::move(got).error();
    return size[0];
  }
  std::array<std::uint8_t, kMaxPacket> scratch;  // the core fills what it reports
  std::array<std::span<std::uint8_t>, 1> one{std::span(scratch).first(limit)};
  auto got = readBatch(one, size);
  if (!got) return std::move(got).error();
  const std::size_t n = std::min(size[0], p.size());
  std::copy_n(scratch.begin(), n, p.begin());
  return n;
}

Result<std::size_t> keyStore::readBatch(std::span<std::span<std::uint8_t>> buffers,
                                        std::span<std::size_t> sizes) {
  const std::size_t count = std::min(buffers.size(), sizes.size());
  thread_local std::vector<std::span<std::uint8_t>> into;
  thread_local std::vector<readResult> results;
  results.resize(count);
  for (;;) {
    cutToMTU(buffers.first(count), into);
    auto got = core_.ReadBatch(into, results);
    if (!got) return std::move(got).error();
    if (const std::size_t kept = keepAccepted(*got, buffers, into, results, sizes)) return kept;
  }
}

void keyStore::asyncReadBatch(std::span<std::span<std::uint8_t>> buffers,
                              std::span<std::size_t> sizes, LoopConn::batchDone done) {
  loopDone_ = std::move(done);
  readOnLoop(buffers, sizes);
}

// Reads again while the core's datagrams all stay off the host.
void keyStore::readOnLoop(std::span<std::span<std::uint8_t>> buffers,
                          std::span<std::size_t> sizes) {
  const std::size_t count = std::min(buffers.size(), sizes.size());
  cutToMTU(buffers.first(count), loopInto_);
  loopResults_.resize(count);
  core_.OnLoop()->AsyncReadBatch(
      loopInto_, loopResults_, [this, buffers, sizes](Result<std::size_t> got) {
        if (!got) return finishLoopRead(std::move(got).error());
        if (const std::size_t kept = keepAccepted(*got, buffers, loopInto_, loopResults_, sizes)) {
          return finishLoopRead(kept);
        }
        readOnLoop(buffers, sizes);
      });
}

// The handler leaves its member first: it may start the next read.
void keyStore::finishLoopRead(Result<std::size_t> got) {
  LoopConn::batchDone done = std::move(loopDone_);
  done(std::move(got));
}

void keyStore::cutToMTU(std::span<const std::span<std::uint8_t>> buffers,
                        std::vector<std::span<std::uint8_t>>& into) const {
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(core_.MTU(), kMaxPacket));
  into.clear();
  for (const auto& buffer : buffers) into.push_back(buffer.first(std::min(limit, buffer.size())));
}

std::size_t keyStore::keepAccepted(std::size_t got, std::span<std::span<std::uint8_t>> buffers,
                                   std::span<const std::span<std::uint8_t>> into,
                                   std::span<const readResult> results,
                                   std::span<std::size_t> sizes) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < std::min(got, into.size()); ++i) {
    // The count is the core's word; it cannot make us read past the buffer.
    const auto datagram =
        std::span<const std::uint8_t>(into[i]).first(std::min(results[i].n, into[i].size()));
    if (!accept(datagram, results[i].from)) continue;
    std::swap(buffers[kept], buffers[i]);
    sizes[kept] = datagram.size();
    ++kept;
  }
  return kept;
}

bool keyStore::accept(std::span<const std::uint8_t> datagram,
                      const corbel::types::PublicKey& from) {
  if (datagram.size() < kIPv6HeaderSize || !isIPv6(datagram)) return false;
  if (addressAt(datagram, kDestinationOffset) != address_) return false;
  // A node may only send from the address its key gives it. Checked before the size, so that a
  // "packet too big" only ever goes back to the node that sent the packet, never to an address a
  // sender merely claims.
  if (update(from).address != addressAt(datagram, kSourceOffset)) return false;
  const std::uint64_t mtu = mtu_.load(std::memory_order_relaxed);
  if (datagram.size() > mtu) {
    sendPacketTooBig(datagram, mtu);
    return false;
  }
  return true;
}

void keyStore::sendPacketTooBig(std::span<const std::uint8_t> datagram, std::uint64_t mtu) {
  std::array<std::uint8_t, 4 + kInvokingBytes> body;
  const auto field = static_cast<std::uint32_t>(mtu);  // at most kMaxPacket
  body[0] = static_cast<std::uint8_t>(field >> 24);
  body[1] = static_cast<std::uint8_t>(field >> 16);
  body[2] = static_cast<std::uint8_t>(field >> 8);
  body[3] = static_cast<std::uint8_t>(field);
  const std::size_t invoking = std::min(datagram.size(), kInvokingBytes);
  std::memcpy(body.data() + 4, datagram.data(), invoking);
  // Back to the sender, whose key accept has just made known, so writePC sends it at once.
  auto reply =
      CreateICMPv6(addressAt(datagram, kSourceOffset), addressAt(datagram, kDestinationOffset),
                   kICMPv6PacketTooBig, 0, std::span(body).first(4 + invoking));
  if (reply) (void)writePC(*reply);
}

std::uint64_t keyStore::maxMTU() const {
  return std::min<std::uint64_t>(core_.MTU(), kMaxPacket);
}

void keyStore::setMTU(std::uint64_t mtu) {
  mtu_.store(std::max(kMinMTU, std::min(mtu, maxMTU())), std::memory_order_relaxed);
}

}  // namespace ostrelld::ipv6rwc
