// What the UDP listeners (QUIC, KCP) share: receiving from their one socket, closing it, and the
// connections or sessions their accept loop has not taken yet.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/core/quic_udp.hpp"

namespace ostrelld::core {

// Feeds `listener`'s `datagram` and `batchEnd` from `socket` while the listener lives (weakly: the
// listener holds the socket). On the socket's strand.
template <typename Listener>
void receiveInto(quicSocket& socket, const std::shared_ptr<Listener>& listener) {
  const std::weak_ptr<Listener> weak = listener;
  socket.start({[weak](std::span<const std::uint8_t> packet,
                       const boost::asio::ip::udp::endpoint& from, const quicSocket::address& to) {
                  if (auto self = weak.lock()) self->datagram(packet, from, to);
                },
                [weak] {
                  if (auto self = weak.lock()) self->batchEnd();
                }});
}

// Closes a listener's socket from any thread, on the socket's strand.
inline void closeOnItsStrand(const std::shared_ptr<quicSocket>& socket) {
  boost::asio::post(socket->strand(), [socket] { socket->close(); });
}

// Each connection or session has until its stream wait ends to open its first stream, and those
// that did are taken in the order they did. On the listener's strand only.

template <typename Item>
class pendingAccepts {
 public:
  using Executor = boost::asio::steady_timer::executor_type;

  explicit pendingAccepts(Executor strand) : strand_(std::move(strand)) {}

  std::size_t size() const { return pending_.size(); }
  bool contains(Item* item) const { return pending_.contains(item); }
  bool closed() const { return closed_; }

  // Starts `item`'s stream wait; `expired(item)` runs on the strand if the wait ends first. The
  // owner of `expired` keeps this alive.
  template <typename Expired>
  void add(Item* item, std::chrono::nanoseconds wait, Expired expired) {
    auto deadline = std::make_shared<boost::asio::steady_timer>(strand_, wait);
    const std::uint64_t ticket = ++added_;
    // A wait that ended just as its item was dropped is stale, even when a new item now has the
    // dropped one's address.
    deadline->async_wait([this, item, ticket, expired = std::move(expired)](
                             const boost::system::error_code& ec) mutable {
      const auto it = pending_.find(item);
      if (!ec && it != pending_.end() && it->second.ticket == ticket) expired(item);
    });
    pending_[item] = {std::move(deadline), false, ticket};
  }

  // `item` opened its first stream: the accept loop may take it.
  void ready(Item* item) {
    const auto it = pending_.find(item);
    if (it == pending_.end() || it->second.ready || closed_) return;
    it->second.ready = true;
    ready_.push_back(item);
    wake();
  }

  // Drops `item`, which is gone or has waited too long; whether it had opened its stream, or
  // nothing when it was not pending.
  std::optional<bool> remove(Item* item) {
    const auto it = pending_.find(item);
    if (it == pending_.end()) return std::nullopt;
    const bool wasReady = it->second.ready;
    it->second.deadline->cancel();
    pending_.erase(it);
    std::erase(ready_, item);
    return wasReady;
  }

  // The next item whose stream opened, taken out; null once `close` ran.
  boost::asio::awaitable<Item*> next() {
    for (;;) {
      if (closed_) co_return nullptr;
      if (!ready_.empty()) {
        Item* item = ready_.front();
        remove(item);
        co_return item;
      }
      waiter_ = std::make_shared<boost::asio::steady_timer>(
          strand_, boost::asio::steady_timer::time_point::max());
      const auto waiter = waiter_;
      co_await waiter->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  // Takes no more: ends a waiting `next`, and gives the items still pending (once; after that,
  // nothing).
  std::vector<Item*> close() {
    if (closed_) return {};
    closed_ = true;
    wake();
    std::vector<Item*> waiting;
    for (const auto& [item, entry] : pending_) waiting.push_back(item);
    return waiting;
  }

 private:
  struct entry {
    std::shared_ptr<boost::asio::steady_timer> deadline;
    bool ready = false;  // its first stream opened
    std::uint64_t ticket = 0;
  };

  void wake() {
    if (waiter_) waiter_->cancel();
  }

  Executor strand_;
  std::map<Item*, entry> pending_;
  std::deque<Item*> ready_;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
  bool closed_ = false;
  std::uint64_t added_ = 0;
};

}  // namespace ostrelld::core
