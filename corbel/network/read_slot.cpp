/*
 * Carries the outcome of one read from whichever side ends it first to the reader waiting for it.
 * A ticket is acquired from the pool, given a reader or waited on, completed at most once with
 * records or an error, then released, which advances the generation so that tickets still held
 * elsewhere turn inert. Wake-ups and the completion of watchers run after the lock is let go,
 * since they may enter a slot or signal again.
 */
#include "corbel/network/read_slot.hpp"

#include <algorithm>

namespace corbel::network::detail {

bool readSlot::complete(std::uint64_t generation, trafficBatch* records, types::Error e) {
  actor::Task wake;
  {
    std::lock_guard lock(m_);
    // The first completer wins. A later or stale one leaves before `records` is touched, so its
    // caller still holds the traffic.
    if (generation != generation_ || completed_) return false;
    completed_ = true;
    if (records != nullptr) records_ = std::move(*records);
    error_ = e;
    wake = std::move(notify_);
  }
  if (wake) {
    wake();
  } else {
    cv_.notify_all();
  }
  return true;
}

bool readSlot::ended(std::uint64_t generation) {
  std::lock_guard lock(m_);
  return generation != generation_ || completed_;
}

void readSlot::setReader(std::span<std::uint8_t> buffer, readHandler done, actor::Task notify) {
  std::lock_guard lock(m_);
  buffer_ = buffer;
  done_ = std::move(done);
  notify_ = std::move(notify);
}

std::pair<std::span<std::uint8_t>, readHandler> readSlot::takeReader() {
  std::lock_guard lock(m_);
  return {buffer_, std::move(done_)};
}

void readSlot::setBatchReader(std::span<datagram> into, batchHandler done, actor::Task notify) {
  std::lock_guard lock(m_);
  batchInto_ = into;
  batchDone_ = std::move(done);
  notify_ = std::move(notify);
}

std::pair<std::span<datagram>, batchHandler> readSlot::takeBatchReader() {
  std::lock_guard lock(m_);
  return {batchInto_, std::move(batchDone_)};
}

void readSlot::waitCompleted() {
  std::unique_lock lock(m_);
  // The predicate also covers a completion that came before the wait began; the call then returns
  // at once.
  cv_.wait(lock, [this] { return completed_; });
}

trafficBatch readSlot::takeRecords(types::Error& error) {
  std::lock_guard lock(m_);
  error = error_;
  return std::move(records_);
}

std::uint64_t readSlot::recycle() {
  std::lock_guard lock(m_);
  // Bumped under the same lock as the clearing: a ticket of generation 4 that arrives afterwards
  // finds 5 and is refused, so it cannot complete the next use.
  ++generation_;
  completed_ = false;
  records_.clear();
  error_ = types::Error::ErrUndefined;
  notify_.reset();
  buffer_ = {};
  done_.reset();
  batchInto_ = {};
  batchDone_.reset();
  return generation_;
}

std::uint64_t readSlot::generation() {
  std::lock_guard lock(m_);
  return generation_;
}

void signal::fire() {
  std::vector<readTicket> watchers;
  {
    std::lock_guard lock(m_);
    if (fired_) return;
    fired_ = true;
    watchers.swap(watchers_);
  }
  for (const auto& ticket : watchers) ticket.complete(nullptr, error_);
}

void signal::watch(const readTicket& ticket) {
  {
    std::lock_guard lock(m_);
    if (!fired_) {
      // Reads that ended since need no watching; this keeps the list as short as the live reads.
      std::erase_if(watchers_, [](const readTicket& t) { return t.ended(); });
      watchers_.push_back(ticket);
      return;
    }
  }
  // The signal has already fired and its list was drained, so a late watcher is completed here or
  // it would wait for nothing.
  ticket.complete(nullptr, error_);
}

bool signal::fired() const {
  std::lock_guard lock(m_);
  return fired_;
}

readTicket readSlotPool::acquire() {
  std::shared_ptr<readSlot> slot;
  {
    std::lock_guard lock(m_);
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!slot) slot = std::make_shared<readSlot>();
  const std::uint64_t generation = slot->generation();
  return {std::move(slot), generation};
}

void readSlotPool::release(const readTicket& ticket) {
  ticket.slot->recycle();  // stale tickets of the finished use can no longer complete it
  std::lock_guard lock(m_);
  if (idle_.size() < kMaxIdle) idle_.push_back(ticket.slot);
}

}  // namespace corbel::network::detail
