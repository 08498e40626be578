// A one-shot timer that belongs to an actor's state: its expiry runs `fire` inside the actor,
// with the owner held alive, and only if the timer was neither re-armed, stopped nor destroyed
// since it was armed. A stale expiry is dropped inside the actor, so re-arming and stopping need
// no coordination with an expiry that is already on its way.
//
// Every member function is called inside the owning actor.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/task.hpp"

namespace corbel::actor {

template <typename Owner>
class ActorTimer {
 public:
  using Fire = Callback<void(Owner&)>;

  // `actor` runs `fire` and must live as long as the owner does.
  ActorTimer(asio::io_context& io, std::weak_ptr<Owner> owner, Actor& actor, Fire fire)
      : timer_(io),
        owner_(std::move(owner)),
        actor_(&actor),
        state_(std::make_shared<State>(std::move(fire))) {}

  ~ActorTimer() {
    if (state_) disarm();
  }
  ActorTimer(ActorTimer&&) noexcept = default;
  ActorTimer& operator=(ActorTimer&& other) noexcept {
    if (this != &other) {
      if (state_) disarm();
      timer_ = std::move(other.timer_);
      owner_ = std::move(other.owner_);
      actor_ = other.actor_;
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ActorTimer(const ActorTimer&) = delete;
  ActorTimer& operator=(const ActorTimer&) = delete;

  // Arms the timer for `after` from now, replacing a pending expiry. True if one was pending.
  bool reset(std::chrono::nanoseconds after) {
    const bool was_pending = disarm();
    state_->pending = true;
    timer_.expires_after(after);
    timer_.async_wait([owner = owner_, actor = actor_, state = state_,
                       generation = state_->generation](const boost::system::error_code& ec) {
      if (ec) return;  // re-armed or stopped: a newer generation decides
      auto alive = owner.lock();
      if (!alive) return;
      actor->act([alive = std::move(alive), state, generation] {
        if (state->generation != generation || !state->pending) return;
        state->pending = false;
        state->fire(*alive);
      });
    });
    return was_pending;
  }

  // Cancels a pending expiry. True if one was pending, i.e. `fire` will not run for it.
  bool stop() { return disarm(); }

  bool pending() const { return state_->pending; }

 private:
  struct State {
    explicit State(Fire f) : fire(std::move(f)) {}
    Fire fire;
    std::uint64_t generation = 0;  // bumped by every re-arm and stop
    bool pending = false;
  };

  bool disarm() {
    const bool was_pending = state_->pending;
    state_->pending = false;
    ++state_->generation;
    timer_.cancel();
    return was_pending;
  }

  asio::steady_timer timer_;
  std::weak_ptr<Owner> owner_;
  Actor* actor_;
  std::shared_ptr<State> state_;
};

}  // namespace corbel::actor
