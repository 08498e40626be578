#include "corbel/encrypted/net_manager.hpp"

#include <boost/asio/defer.hpp>

#include "corbel/encrypted/packet_conn.hpp"
#include "corbel/network/pool.hpp"

namespace corbel::encrypted {

using types::Error;
using types::Result;

netManager::netManager(encrypted::PacketConn& pc) : actor(pc.io()), reader(pc.io()), pc_(pc) {}

// --- the read loop -------------------------------------------------------------------------------

void netManager::read() {
  // A cheap early exit. Two readers may both get past it; the exchange inside the actor lets one
  // of them start the loop.
  if (running_.load(std::memory_order_acquire)) return;
  actor.act([pc = pc_.shared_from_this()] {
    auto& n = pc->network;
    if (n.running_.exchange(true, std::memory_order_acq_rel)) return;
    n._step();
  });
}

void netManager::_step() {
  // One read is outstanding at a time, since batch_ is refilled only after _stepDone has emptied
  // it. The captured pointer keeps the connection, and so batch_, alive meanwhile.
  pc_.routing().asyncReadBatch(batch_, [pc = pc_.shared_from_this()](Result<std::size_t> got) {
    pc->network.actor.act(
        [pc, got = std::move(got)]() mutable { pc->network._stepDone(std::move(got)); });
  });
}

void netManager::_stepDone(Result<std::size_t> got) {
  if (!got) {
    // Cleared before _fail takes mu_. A reader enters waiting_ before it checks running_, so it
    // either sees false and starts a new loop, or is found by _fail.
    running_.store(false, std::memory_order_release);
    _fail(got.error());
    return;
  }
  network::trafficBatch messages;
  for (std::size_t i = 0; i < *got; ++i) {
    network::trafficHandle tr = network::allocTraffic();
    tr->source = batch_[i].peer;
    // The record's former buffer lands in batch_ for the next read to fill.
    std::swap(tr->payload, batch_[i].payload);
    messages.push(std::move(tr));
  }
  pc_.sessions.handleData(actor, std::move(messages));
  _step();
}

// --- the hand-over to readers --------------------------------------------------------------------

void netManager::recv(actor::Actor& from, network::trafficBatch batch) {
  reader.act(from, [pc = pc_.shared_from_this(), batch = std::move(batch)]() mutable {
    auto& n = pc->network;
    std::lock_guard lock(n.mu_);
    if (n.closed()) return;  // nobody will read these
    while (auto tr = batch.pop()) n.queue_.push(std::move(tr));
    n.error_.reset();  // the queued payloads come first; the error would come after them
    // With five payloads and two waiting reads of three slots each, the first gets three and the
    // second two. A non-empty queue guarantees that _tryServe sets `result`.
    while (!n.waiting_.empty() && !n.queue_.empty()) {
      std::optional<Result<std::size_t>> result;
      n._tryServe(n.waiting_.front(), result);
      n._complete(n.waiting_.front(), std::move(*result));
      n.waiting_.erase(n.waiting_.begin());
    }
    // The batch is queued whole before this test, so the queue can exceed the limit by part of a
    // batch.
    if (n.queue_.size() >= pc->config.readQueue) {
      n.parked_ = true;
      n.reader.park();  // until readers have taken half of it
    }
  });
}

bool netManager::_tryServe(pendingRead& r, std::optional<Result<std::size_t>>& result) {
  if (!queue_.empty()) {
    std::size_t n = 0;
    for (; n < r.into.size(); ++n) {
      auto tr = queue_.pop();
      if (!tr) break;
      std::swap(r.into[n].payload, tr->payload);  // the reader's old buffer goes to the pool
      r.into[n].peer = tr->source;
    }
    result.emplace(n);
    return true;
  }
  // Closing is permanent and answers every later read, whereas a stored error is handed out once
  // and then cleared.
  if (closed()) {
    result.emplace(Error::ErrClosed);
    return true;
  }
  if (error_) {
    result.emplace(*error_);
    error_.reset();
    return true;
  }
  return false;
}

void netManager::_complete(pendingRead& r, Result<std::size_t> result) {
  if (r.wait != nullptr) {
    r.wait->result.emplace(std::move(result));
    r.wait->cv.notify_one();
    return;
  }
  // Deferred: on a loop thread, the reader runs next on the same thread instead of waking another.
  asio::defer(pc_.io(), [done = std::move(r.done), result = std::move(result)]() mutable {
    done(std::move(result));
  });
}

void netManager::_fail(const types::Failure& f) {
  const bool closing = f.is(Error::ErrClosed);
  std::lock_guard lock(mu_);
  if (closing) {
    closed_.store(true, std::memory_order_release);
    queue_.clear();
  } else if (!queue_.empty()) {
    return;  // the readers take the queued payloads first and start the loop again
  }
  // Kept for the next reader if none is waiting. A close needs no stored error, as closed_ reports
  // it.
  if (waiting_.empty() && !closing) error_ = f;
  for (pendingRead& r : waiting_) _complete(r, f);
  waiting_.clear();
  if (parked_ && closing) {
    parked_ = false;
    reader.resume();  // whatever it still holds is dropped
  }
}

void netManager::_resumeIfDrained() {
  // Resuming at half rather than just below the limit avoids parking again after each payload:
  // with the default 512, the actor resumes at 256 or fewer.
  if (parked_ && queue_.size() <= pc_.config.readQueue / 2) {
    parked_ = false;
    reader.resume();
  }
}

void netManager::asyncReadBatch(std::span<datagram> into, batchHandler done) {
  pendingRead r{into, std::move(done), nullptr};
  {
    std::lock_guard lock(mu_);
    std::optional<Result<std::size_t>> result;
    if (_tryServe(r, result)) {
      _resumeIfDrained();
      _complete(r, std::move(*result));
      return;
    }
    waiting_.push_back(std::move(r));
  }
  read();
}

Result<std::size_t> netManager::readBatch(std::span<datagram> into) {
  blockingWait wait;
  pendingRead r{into, {}, &wait};
  std::unique_lock lock(mu_);
  std::optional<Result<std::size_t>> result;
  if (_tryServe(r, result)) {
    _resumeIfDrained();
    return std::move(*result);
  }
  waiting_.push_back(std::move(r));
  lock.unlock();
  read();
  lock.lock();
  // The result may already be there before the lock is retaken, and wake-ups can be spurious, so
  // the predicate decides.
  wait.cv.wait(lock, [&wait] { return wait.result.has_value(); });
  _resumeIfDrained();
  return std::move(*wait.result);
}

}  // namespace corbel::encrypted
