// The SOCKS transport, outbound only: "socks://[user:password@]proxyhost:port/targethost:port"
// asks the proxy to connect to the target, which it resolves itself when it is a name;
// "sockstls://" then runs TLS to the target on the proxied stream.
#pragma once

#include <chrono>

#include "src/core/link_protocol.hpp"

namespace ostrelld::core {

class links;

class linkSOCKS final : public linkProtocol {
 public:
  // `timeout` bounds one proxy's whole negotiation, after the TCP connect.
  linkSOCKS(links& owner, std::chrono::nanoseconds timeout) : links_(owner), timeout_(timeout) {}

  asio::awaitable<corbel::types::Result<StreamPtr>> dial(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info,
      linkOptions options) override;
  // Always fails: nothing listens through a proxy.
  asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) override;

 private:
  links& links_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace ostrelld::core
