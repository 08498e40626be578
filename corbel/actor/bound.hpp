// An actor bound to the object whose state it guards: every delivery holds the owner, so no closure
// ever runs on a destroyed owner and none captures a raw `this`.
#pragma once

#include <memory>
#include <utility>

#include "corbel/actor/actor.hpp"

namespace corbel::actor {

// `Owner` lives in a shared_ptr (it derives, directly or not, from enable_shared_from_this). Each
// closure takes `Owner&`; with the owner's pointer beside it, closures of up to 72 bytes stay
// inline.
template <typename Owner>
class Bound {
 public:
  Bound(Actor& actor, Owner& owner) : actor_(actor), owner_(owner) {}

  template <typename F>
  void act(F fn) {
    actor_.act(bind(std::move(fn)));
  }

  // With back-pressure on `from` (the caller's own actor).
  template <typename F>
  void act(Actor& from, F fn) {
    actor_.act(from, bind(std::move(fn)));
  }

  template <typename F, typename Token = asio::use_awaitable_t<>>
  auto call(F fn, Token token = {}) {
    return actor_.call([self = self(), fn = std::move(fn)]() mutable { return fn(*self); },
                       std::move(token));
  }

  Actor& actor() const { return actor_; }

 private:
  std::shared_ptr<Owner> self() const {
    return std::static_pointer_cast<Owner>(owner_.shared_from_this());
  }

  template <typename F>
  auto bind(F fn) const {
    return [self = self(), fn = std::move(fn)]() mutable { fn(*self); };
  }

  Actor& actor_;
  Owner& owner_;
};

}  // namespace corbel::actor
