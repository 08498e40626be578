// The adapter's state: which peer keys are known and under which address, one packet waiting per
// address whose key is still being looked up, and the largest packet taken from the overlay.
//
// Expiry without timers: every known key and every waiting packet carries the time it is due to
// be forgotten, and sits in a list ordered by that time (all of them live equally long, so a use
// moves its entry to the back). Each locked step first drops the entries at the front that are
// due. An entry is thus gone from the moment it is due, a use costs a stamp and a list splice,
// and memory left by traffic that stopped is freed by the next packet.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"
#include "src/address/address.hpp"
#include "src/ipv6rwc/config.hpp"
#include "src/ipv6rwc/node_conn.hpp"

namespace ostrelld::ipv6rwc {

// The interface MTU never goes below IPv6's minimum link MTU.
inline constexpr std::uint64_t kMinMTU = 1280;
inline constexpr std::size_t kMaxPacket = 65535;

struct keyInfo {
  corbel::types::PublicKey key{};
  address::Address address{};  // AddrForKey(key)
  Clock::time_point expires{};
};

class keyStore {
 public:
  // Does not install the path-notify hook: its owner does, so that the hook can keep it alive.
  keyStore(NodeConn& core, Config config);
  keyStore(const keyStore&) = delete;
  keyStore& operator=(const keyStore&) = delete;

  NodeConn& core() const { return core_; }
  const address::Address& address() const { return address_; }

  // A packet from the host: checked, then sent or kept for its key's lookup.
  corbel::types::Result<std::size_t> writePC(std::span<const std::uint8_t> p);
  // Many packets from the host: the ones to known keys go to the core in one batch; `refused` is
  // told why each refused packet was.
  // With `from`, a closure of that actor on the core's loop hands them over (see LoopConn).
  void writeBatch(std::span<const std::span<const std::uint8_t>> packets,
                  const std::function<void(const corbel::types::Failure&)>& refused,
                  corbel::actor::Actor* from = nullptr);
  // The next packet from the overlay for the host, cut to `p`.
  corbel::types::Result<std::size_t> readPC(std::span<std::uint8_t> p);
  // The next packets from the overlay for the host, at least one, each cut to its buffer: the
  // first n buffers (reordered as needed) hold them, sizes[i] long.
  corbel::types::Result<std::size_t> readBatch(std::span<std::span<std::uint8_t>> buffers,
                                               std::span<std::size_t> sizes);
  // The same on the core's loop (core().OnLoop() set): `done` gets the count there, and the
  // buffers stay the caller's until then. One read at a time.
  void asyncReadBatch(std::span<std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                      LoopConn::batchDone done);
  // Marks `key` as in use, learning it if new (and sending the packet waiting for its address).
  keyInfo update(const corbel::types::PublicKey& key);

  std::uint64_t maxMTU() const;
  void setMTU(std::uint64_t mtu);
  std::uint64_t mtu() const { return mtu_.load(std::memory_order_relaxed); }

 private:
  // The checks of a packet from the host, in order; its destination when it passes them.
  corbel::types::Result<address::Address> check(std::span<const std::uint8_t> p) const;
  struct buffer {
    address::Address address{};
    std::vector<std::uint8_t> packet;
    Clock::time_point expires{};
  };
  using keyList = std::list<keyInfo>;
  using bufferList = std::list<buffer>;

  // SipHash with a per-store secret key: addresses come from the host and keys from the network,
  // so either side could otherwise pick entries that all land in one bucket.
  struct secretHash {
    std::array<std::uint8_t, 16> secret{};
    std::size_t operator()(const corbel::types::PublicKey& key) const noexcept;
    std::size_t operator()(const address::Address& addr) const noexcept;
    static secretHash random();
  };

  void sendToAddress(std::span<const std::uint8_t> p, const address::Address& dst);
  // What the core may fill of each buffer: no more than its MTU.
  void cutToMTU(std::span<const std::span<std::uint8_t>> buffers,
                std::vector<std::span<std::uint8_t>>& into) const;
  // The datagrams the core gave, limited to `buffers`, that go to the host, moved to the front;
  // how many.
  std::size_t keepAccepted(std::size_t got, std::span<std::span<std::uint8_t>> buffers,
                           std::span<const std::span<std::uint8_t>> into,
                           std::span<const readResult> results, std::span<std::size_t> sizes);
  void readOnLoop(std::span<std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes);
  void finishLoopRead(corbel::types::Result<std::size_t> got);
  // Whether a datagram from the overlay goes to the host; an oversized one is answered.
  bool accept(std::span<const std::uint8_t> datagram, const corbel::types::PublicKey& from);
  void sendPacketTooBig(std::span<const std::uint8_t> datagram, std::uint64_t mtu);
  Clock::time_point now() const { return config_.now ? config_.now() : Clock::now(); }

  // Called with mutex_ held.
  void resetTimeout(keyList::iterator info, Clock::time_point now);
  void expire(Clock::time_point now);
  // Keeps `p` as the packet waiting for `dst`'s key, within the limits of the waiting packets.
  void keepWaiting(std::span<const std::uint8_t> p, const address::Address& dst,
                   Clock::time_point now);
  // Forgets a waiting packet and gives it back.
  std::vector<std::uint8_t> dropWaiting(bufferList::iterator waiting);

  NodeConn& core_;
  const address::Address address_;
  const Config config_;
  // Read once per packet from the overlay; it needs no ordering with the maps.
  std::atomic<std::uint64_t> mtu_{kMinMTU};

  const secretHash hash_;
  std::mutex mutex_;
  keyList keys_;        // soonest due first
  bufferList buffers_;  // soonest due first
  std::unordered_map<corbel::types::PublicKey, keyList::iterator, secretHash> keyToInfo_;
  std::unordered_map<address::Address, keyList::iterator, secretHash> addrToInfo_;
  std::unordered_map<address::Address, bufferList::iterator, secretHash> addrBuffer_;
  std::size_t waitingBytes_ = 0;  // of the packets in buffers_

  // The loop reader's: what the core fills for it.
  std::vector<std::span<std::uint8_t>> loopInto_;
  std::vector<readResult> loopResults_;
  LoopConn::batchDone loopDone_;  // the pending read's, kept here: the core's handler stays small
};

}  // namespace ostrelld::ipv6rwc
