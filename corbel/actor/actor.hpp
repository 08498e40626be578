// Actors: objects whose state changes only inside closures delivered to their mailbox, run one at a
// time, in delivery order, on the loop's threads.
//
// Back-pressure: `act(from, fn)` to an actor whose backlog is over `kBackPressureThreshold` pauses
// `from` after its current closure until `fn` has run. A pause is refused when the receiver is
// itself paused, so pauses never form a cycle and cannot deadlock.
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "corbel/actor/handler_memory.hpp"
#include "corbel/actor/loop.hpp"
#include "corbel/actor/task.hpp"

namespace corbel::actor {

inline constexpr std::size_t kBackPressureThreshold = 128;

namespace detail {

template <typename R>
struct CompletionOf {
  using type = void(R);
};
template <>
struct CompletionOf<void> {
  using type = void();
};

// A growable ring of entries: steady delivery reuses its slots.
template <typename T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void push(T&& v) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = std::move(v);
    ++count_;
  }
  T pop() {
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return v;
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  explicit Mailbox(asio::io_context& io) : io_(io) {}

  void deliver(Task fn, std::shared_ptr<Mailbox> release);
  void deliver_from(Mailbox* from, Task fn);
  std::size_t backlog() const;
  asio::io_context& io() { return io_; }

 private:
  struct Entry {
    Task fn;
    std::shared_ptr<Mailbox> release;  // a paused sender to resume once `fn` has run
  };

  void schedule_locked();
  void post_run();
  void run();
  void unblock();

  HandlerMemory run_memory_;  // a mailbox has at most one run posted at a time
  asio::io_context& io_;
  mutable std::mutex mu_;
  Ring<Entry> queue_;
  bool scheduled_ = false;  // a run is posted or running
  bool parked_ = false;     // stopped draining while its back-pressured deliveries are pending
  std::size_t blockers_ = 0;
};

}  // namespace detail

class Actor {
 public:
  explicit Actor(asio::io_context& io) : mailbox_(std::make_shared<detail::Mailbox>(io)) {}
  explicit Actor(Loop& loop) : Actor(loop.io()) {}
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Delivers `fn` to run on this actor.
  void act(Task fn) { mailbox_->deliver(std::move(fn), nullptr); }

  // Delivers `fn` from actor `from` (the caller's own actor), with back-pressure.
  void act(Actor& from, Task fn) { mailbox_->deliver_from(from.mailbox_.get(), std::move(fn)); }

  // Delivers `fn` and waits for its result. For threads outside the loop only.
  template <typename F>
  std::invoke_result_t<F&> block(F fn) {
    using R = std::invoke_result_t<F&>;
    std::promise<R> done;
    auto result = done.get_future();
    act([&fn, &done] {
      if constexpr (std::is_void_v<R>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
    return result.get();
  }

  // Delivers `fn`; the awaiting coroutine resumes with its result once it has run.
  template <typename F, typename Token = asio::use_awaitable_t<>>
  auto call(F fn, Token token = {}) {
    using R = std::invoke_result_t<F&>;
    using Signature = typename detail::CompletionOf<R>::type;
    return asio::async_initiate<Token, Signature>(
        [this](auto handler, F fn) {
          act([fn = std::move(fn), handler = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(handler);
            if constexpr (std::is_void_v<R>) {
              fn();
              asio::post(ex, std::move(handler));
            } else {
              asio::post(ex, [r = fn(), handler = std::move(handler)]() mutable {
                std::move(handler)(std::move(r));
              });
            }
          });
        },
        token, std::move(fn));
  }

  std::size_t backlog() const { return mailbox_->backlog(); }
  asio::io_context& io() { return mailbox_->io(); }

 private:
  std::shared_ptr<detail::Mailbox> mailbox_;
};

}  // namespace corbel::actor
