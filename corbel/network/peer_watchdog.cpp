#include "corbel/network/peer_watchdog.hpp"

#include <algorithm>

#include "corbel/network/peers.hpp"

namespace corbel::network {
namespace {

constexpr std::array<std::uint8_t, 2> kKeepAliveFrame = {0x01, 0x01};

// Keep-alives and the ignored type 0 neither ask for a keep-alive nor start the time-out.
bool expectsAnswer(wirePacketType type) {
  return type != wirePacketType::typeDummy && type != wirePacketType::typeKeepAlive;
}

}  // namespace

void peerWatchdog::stampOnce(std::atomic<rep>& since) {
  // Loaded first, so that the steady stream of frames costs a read and no clock call.
  if (since.load(std::memory_order_relaxed) != kNever) return;
  rep expected = kNever;
  since.compare_exchange_strong(expected, stamp(clock::now()), std::memory_order_relaxed);
}

void peerWatchdog::clear(std::atomic<rep>& since) {
  if (since.load(std::memory_order_relaxed) != kNever)
    since.store(kNever, std::memory_order_relaxed);
}

void peerWatchdog::received(wirePacketType type) {
  clear(awaitingSince_);
  if (expectsAnswer(type)) stampOnce(answerOwedSince_);
}

void peerWatchdog::sent(wirePacketType type) {
  clear(answerOwedSince_);
  if (expectsAnswer(type)) stampOnce(awaitingSince_);
}

void peerWatchdog::start() {
  timer_.emplace(peer_.core->io, peer_.weak_from_this(), peer_.writer.actor,
                 [](peer& p) { p.watchdog.check(); });
  arm();
}

void peerWatchdog::stop() {
  timer_.reset();
}

peerWatchdog::clock::duration peerWatchdog::interval() const {
  const auto& config = peer_.core->config;
  return std::min(config.peerKeepAliveDelay, config.peerTimeout) / 2;
}

void peerWatchdog::arm() {
  due_ = clock::now() + interval();
  timer_->reset(interval());
}

void peerWatchdog::check() {
  if (peer_.done) return;
  const auto& config = peer_.core->config;
  const clock::time_point checked = clock::now();
  const rep now = stamp(checked);
  const rep owed = answerOwedSince_.load(std::memory_order_relaxed);
  if (owed != kNever && clock::duration(now - owed) >= config.peerKeepAliveDelay) {
    peer_.writer.writeCopy(kKeepAliveFrame, wirePacketType::typeKeepAlive);
  }
  const rep awaiting = awaitingSince_.load(std::memory_order_relaxed);
  const rep listening = listeningSince_.load(std::memory_order_relaxed);
  // Our lag delays what we see of the neighbour (and in a mesh of one process, the neighbour's
  // answer too): each step of the round trip (our write, their read, their check, their write)
  // may wait that long, so the silence must outlast the time-out by four lags.
  const auto lag = std::max<clock::duration>(checked - due_, actor::loopLag(peer_.core->io));
  if (awaiting != kNever && listening != kNever &&
      clock::duration(now - std::max(awaiting, listening)) >= config.peerTimeout + 4 * lag) {
    // Fails the reader's pending read with timed_out, which ends the link.
    (void)peer_.conn->set_deadline(clock::now());
    return;
  }
  arm();
}

}  // namespace corbel::network
