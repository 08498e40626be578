// The TCP transport, and the dialling policy every TCP-based transport shares: a 5-second connect
// time-out, no keep-alive probes, no Nagle delay, and optionally a source address taken from a
// named interface.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "src/core/link_protocol.hpp"

namespace ostrelld::core {

class links;

// A TCP destination with the zone a link-local address needs ("fe80::1%eth0").
struct tcpAddr {
  asio::ip::address ip;
  std::uint16_t port = 0;
  std::string zone;
  std::string String() const;
  asio::ip::tcp::endpoint endpoint() const;
};

struct tcpDialer {
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  std::optional<tcpAddr> local;  // the source address, when an interface chose one
};

class linkTCP final : public linkProtocol {
 public:
  explicit linkTCP(links& owner) : links_(owner) {}

  asio::awaitable<corbel::types::Result<StreamPtr>> dial(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info,
      linkOptions options) override;
  asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) override;

  // May give `destination` the interface as its zone.
  static corbel::types::Result<tcpDialer> dialerFor(tcpAddr& destination, const std::string& sintf);

  // Connects within the dialer's time-out, unless `ctx` ends first. For the TLS transport too.
  static asio::awaitable<corbel::types::Result<asio::ip::tcp::socket>> connect(
      std::shared_ptr<corbel::actor::Context> ctx, tcpAddr destination, tcpDialer dialer);

  // A connected socket as a link's stream, on a strand of its own.
  static StreamPtr wrap(asio::ip::tcp::socket socket);

 private:
  links& links_;
};

}  // namespace ostrelld::core
