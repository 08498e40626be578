// The waiting side of the packet connection's reads: a slot per read that is completed exactly
// once (by one or more datagrams, the read deadline or the close), the signals that end reads, and
// a pool that reuses slots (with the memory of their completions) so that steady reading allocates
// nothing.
//
// Slots are reused, so every reference names the use it belongs to (`readTicket`: slot and
// generation); completing a ticket of an earlier use does nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "corbel/actor/handler_memory.hpp"
#include "corbel/actor/task.hpp"
#include "corbel/network/traffic.hpp"
#include "corbel/types/addr.hpp"
#include "corbel/types/error.hpp"

namespace corbel::network::detail {

struct readResult {
  std::size_t n;
  types::Addr from;
};

// A datagram of the batch forms: its payload buffer changes hands instead of being copied.
struct datagram {
  types::PacketBuffer payload;
  types::PublicKey peer{};
};

using readHandler = actor::Callback<void(types::Result<readResult>)>;
using batchHandler = actor::Callback<void(types::Result<std::size_t>)>;

class readSlot {
 public:
  // Hands `records` over (moving them) or an error to use `generation`; false when that use
  // already ended or is over. Wakes the reader: runs `notify` of an asynchronous reader, else wakes
  // a blocking waiter.
  bool complete(std::uint64_t generation, trafficBatch* records, types::Error e);
  bool ended(std::uint64_t generation);
  // For the reader of the current use: an asynchronous one leaves where the datagrams go and
  // what runs then, a blocking one waits.
  void setReader(std::span<std::uint8_t> buffer, readHandler done, actor::Task notify);
  std::pair<std::span<std::uint8_t>, readHandler> takeReader();
  void setBatchReader(std::span<datagram> into, batchHandler done, actor::Task notify);
  std::pair<std::span<datagram>, batchHandler> takeBatchReader();
  void waitCompleted();
  // For the asynchronous reader's completion, one at a time.
  actor::HandlerMemory& memory() { return memory_; }
  trafficBatch takeRecords(types::Error& error);
  // Starts the next use; returns its generation.
  std::uint64_t recycle();
  std::uint64_t generation();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool completed_ = false;
  trafficBatch records_;
  types::Error error_ = types::Error::ErrUndefined;
  actor::Task notify_;
  std::span<std::uint8_t> buffer_;
  readHandler done_;
  std::span<datagram> batchInto_;
  batchHandler batchDone_;
  actor::HandlerMemory memory_;
};

struct readTicket {
  std::shared_ptr<readSlot> slot;
  std::uint64_t generation = 0;

  bool complete(trafficBatch* records, types::Error e) const {
    return slot->complete(generation, records, e);
  }
  bool ended() const { return slot->ended(generation); }
};

// A one-way signal (the deadline passed, the connection closed) that ends the reads watching it.
class signal {
 public:
  explicit signal(types::Error error) : error_(error) {}
  void fire();
  void watch(const readTicket& ticket);
  bool fired() const;

 private:
  mutable std::mutex m_;
  bool fired_ = false;
  types::Error error_;
  std::vector<readTicket> watchers_;
};

class readSlotPool {
 public:
  readTicket acquire();
  void release(const readTicket& ticket);

 private:
  static constexpr std::size_t kMaxIdle = 64;
  std::mutex m_;
  std::vector<std::shared_ptr<readSlot>> idle_;
};

}  // namespace corbel::network::detail
