// A transport listener over an Asio acceptor (TCP or local stream sockets): every accepted socket
// becomes a link's stream through the transport's `wrap`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "src/core/link_protocol.hpp"

namespace ostrelld::core {

template <typename Protocol>
class socketListener final : public transportListener,
                             public std::enable_shared_from_this<socketListener<Protocol>> {
 public:
  using Wrap = std::function<StreamPtr(typename Protocol::socket)>;

  // `closed` runs once, on the acceptor's strand, after the acceptor is closed.
  socketListener(typename Protocol::acceptor acceptor, std::string addr, Wrap wrap,
                 std::function<void()> closed = {})
      : acceptor_(std::move(acceptor)),
        addr_(std::move(addr)),
        wrap_(std::move(wrap)),
        closed_(std::move(closed)) {}

  // On the strand the acceptor was made on.
  asio::awaitable<corbel::types::Result<StreamPtr>> accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return systemError(ec);
    co_return wrap_(std::move(socket));
  }

  // Asynchronous: the acceptor is closed on its strand, which ends the pending accept.
  corbel::types::Status close() override {
    asio::post(acceptor_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      if (auto closed = std::exchange(self->closed_, {})) closed();
    });
    return {};
  }

  std::string addr() const override { return addr_; }

 private:
  typename Protocol::acceptor acceptor_;
  const std::string addr_;
  const Wrap wrap_;
  std::function<void()> closed_;
};

}  // namespace ostrelld::core
