// Keep-alives and the read time-out of one link, without timer work per frame: the link's reader
// and writer stamp what they see into atomics, and one timer per link checks the stamps.
//
// The time-out measures the neighbour's silence, not our own back-pressure: the clock runs only
// while the reader is waiting on the stream. A reader paused because the router is busy has
// bytes in hand, and a node that is merely behind must not cut its own links. Frames count as
// heard when the reader reads them, not when the link's actor gets to them. And the silence must
// outlast the time-out by four times the loop's lag (the lateness of this check, or the longest
// recent wait of an actor for its turn): a loop that is behind may hold the neighbour's words in
// completions it has not run yet.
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

  // A frame was read off the stream (the reader) or handed to it (the writer's actor).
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
  // The time between checks.
  clock::duration interval() const;
  void arm();

  peer& peer_;
  std::atomic<rep> answerOwedSince_{kNever};  // a frame that wants an answer came, none went out
  std::atomic<rep> awaitingSince_{kNever};    // a frame that wants an answer went out, none came
  std::atomic<rep> listeningSince_{kNever};   // the reader waits on the stream
  std::optional<actor::ActorTimer<peer>> timer_;
  clock::time_point due_{};  // when the armed check should run
};

}  // namespace corbel::network
