#include "corbel/actor/event.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace corbel::actor {

namespace asio = boost::asio;

namespace {

// A pending wait: its handler, and the handler's executor, kept busy until the handler has run.
struct Waiter {
  std::uint64_t id;
  asio::any_io_executor executor;
  Event::Handler handler;
};

// Runs the handler on its executor. The slot is cleared there first: cancellation slots belong to
// the waiter's executor, and the cancellation handler must not outlive the operation.
void complete(Waiter waiter, boost::system::error_code ec) {
  auto executor = std::move(waiter.executor);
  asio::post(executor, [handler = std::move(waiter.handler), ec]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(ec);
  });
}

}  // namespace

struct Event::State {
  // Takes the wait `id` out, if it is still pending, and ends it with `ec`.
  void finish(std::uint64_t id, boost::system::error_code ec) {
    std::unique_lock lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        Waiter waiter = std::move(*it);
        waiters.erase(it);
        lock.unlock();
        complete(std::move(waiter), ec);
        return;
      }
    }
  }

  // Takes every pending wait out and ends it with `ec`, marking the event set if `mark_set`.
  void finish_all(boost::system::error_code ec, bool mark_set) {
    std::vector<Waiter> ending;
    {
      std::lock_guard lock(mu);
      set = set || mark_set;
      ending.swap(waiters);
    }
    for (auto& waiter : ending) complete(std::move(waiter), ec);
  }

  mutable std::mutex mu;
  bool set = false;
  std::uint64_t next_id = 1;
  std::vector<Waiter> waiters;
};

Event::Event(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

Event::~Event() {
  state_->finish_all(asio::error::operation_aborted, false);
}

void Event::set() {
  state_->finish_all({}, true);
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

asio::awaitable<void> Event::wait() {
  return async_wait(asio::use_awaitable);
}

void Event::start(const std::shared_ptr<State>& state, asio::any_io_executor executor,
                  Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(state->mu);
  const std::uint64_t id = state->next_id++;
  Waiter waiter{id, asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked),
                std::move(handler)};
  if (state->set) {
    lock.unlock();
    return complete(std::move(waiter), {});
  }
  // Installed before the wait is visible to `set`, whose completion clears the slot on the
  // waiter's executor. The initiation runs there too, so nothing emits meanwhile.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto alive = weak.lock()) alive->finish(id, asio::error::operation_aborted);
    });
  }
  state->waiters.push_back(std::move(waiter));
}

}  // namespace corbel::actor
