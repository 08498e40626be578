// Keep-alives and the read time-out of one link, without timer work per frame: the link's reader
// and writer stamp what they see into atomics, and one timer per link checks the stamps.
//
// The time-out measures the neighbour's silence, not our own back-pressure: the clock runs only
// while the reader is waiting on the stream. A reader paused because the router is busy has
// bytes in hand, and a node that is merely behind must not cut its own links.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "corbel/actor/actor_timer.hpp"
#include "corbel/network/wire.hpp"

namespace corbel::network {

class peer;

class peerWatchdog {
 public:
  using clock = std::chrono::steady_clock;

  explicit peerWatchdog(peer& p) : peer_(p) {}

  // Both inside the writer's actor, which runs the checks.
  void start();
  void stop();

  // A frame arrived (the link's actor) or was handed to the stream (the writer's actor).
  void received(wirePacketType type);
  void sent(wirePacketType type);
  // The reader starts waiting on the stream, or has bytes to hand over.
  void listening() { listeningSince_.store(stamp(clock::now()), std::memory_order_relaxed); }
  void busy() { listeningSince_.store(kNever, std::memory_order_relaxed); }

 private:
  using rep = std::int64_t;
  static constexpr rep kNever = 0;

  static rep stamp(clock::time_point t) {
    const rep ns = t.time_since_epoch().count();
    return ns == kNever ? 1 : ns;
  }
  static void stampOnce(std::atomic<rep>& since);
  static void clear(std::atomic<rep>& since);

  void check();

  peer& peer_;
  std::atomic<rep> answerOwedSince_{kNever};  // a frame that wants an answer came, none went out
  std::atomic<rep> awaitingSince_{kNever};    // a frame that wants an answer went out, none came
  std::atomic<rep> listeningSince_{kNever};   // the reader waits on the stream
  std::optional<actor::ActorTimer<peer>> timer_;
};

}  // namespace corbel::network
