// The TCP transport, and the dialling policy every TCP-based transport shares: a 5-second connect
// time-out, no keep-alive probes, no Nagle delay, and optionally a source address taken from a
// named interface.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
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

// A connected socket made ready for a link, as every TCP-based stream starts: no Nagle delay, no
// keep-alive probes, a strand of its own, and both ends' addresses as the links print them.
struct tcpConn {
  asio::ip::tcp::socket socket;
  asio::strand<asio::io_context::executor_type> strand;
  std::string local;
  std::string remote;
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

  // `dialerFor`, then `connect`: how every TCP-based dial reaches one address of its peer.
  static asio::awaitable<corbel::types::Result<asio::ip::tcp::socket>> dialAddress(
      std::shared_ptr<corbel::actor::Context> ctx, asio::ip::address ip, std::uint16_t port,
      std::string sintf);

  // Listens as `listen` does (the listen address is the URI's host:port, with a source interface
  // as its zone), and makes every accepted socket a stream with `makeStream`.
  static asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listenWith(
      URI uri, std::string sintf, std::function<StreamPtr(asio::ip::tcp::socket)> makeStream);

  // The acceptor `listenWith` makes, for transports that accept on their own (ws), listening on
  // the calling coroutine's executor; `addr` receives the address it listens on.
  static asio::awaitable<corbel::types::Result<asio::ip::tcp::acceptor>> listenSocket(
      URI uri, std::string sintf, std::string& addr);

  static tcpConn prepare(asio::ip::tcp::socket socket);
  // A connected socket as a link's stream.
  static StreamPtr wrap(asio::ip::tcp::socket socket);

 private:
  links& links_;
};

}  // namespace ostrelld::core
