/*
 * Opens and accepts TCP links and supplies the connect step that the SOCKS transport builds on. An
 * outbound link goes from dialerFor, which settles the zone and the source address, through
 * connect to a socket that wrap turns into a TcpStream. An inbound one starts at listenWith, where
 * listenSocket resolves and binds the address and a socketListener takes over the acceptor
 * together with the function that makes streams. dialerFor may alter the destination, so it must
 * run before connect.
 */
#include "src/core/link_tcp.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/core/cancel_guard.hpp"
#include "src/core/interfaces.hpp"
#include "src/core/ip_rules.hpp"
#include "src/core/links.hpp"
#include "src/core/socket_listener.hpp"
#include "src/core/socket_stream.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string endpointText(const tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

// "host:port" as an endpoint to listen on; an empty host is every address, a name is resolved.
asio::awaitable<Result<tcp::endpoint>> resolveListenAddress(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) co_return split.error();
  unsigned long port = 0;
  const auto& digits = split->port;
  // The length test comes before stoul, which would throw on a number too long for its type. Port
  // 0 passes and leaves the choice to the system; listenSocket reports the port it got.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(digits)) > 65535) {
    co_return Failure::text(fmt::format("address {}: invalid port", address));
  }
  const auto portNumber = static_cast<std::uint16_t>(port);
  if (split->host.empty()) co_return tcp::endpoint(asio::ip::address_v6::any(), portNumber);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(split->host, ec);
  if (!ec) co_return tcp::endpoint(literal, portNumber);
  // Named first: g++ 12 destroys a temporary inside co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolved, results] = co_await resolver.async_resolve(split->host, digits, as_result);
  if (resolved) co_return systemError(resolved);
  if (results.empty()) co_return Failure::text(fmt::format("address {}: no addresses", address));
  co_return results.begin()->endpoint();
}

}  // namespace

std::string tcpAddr::String() const {
  std::string host = ip.to_string();
  // asio's text of a scoped IPv6 address carries its own scope after a '%'; it is cut so that the
  // zone appears once. With zone "eth0", "fe80::1%2" becomes "fe80::1%eth0".
  if (const auto percent = host.find('%'); percent != std::string::npos) host.resize(percent);
  if (!zone.empty()) host += "%" + zone;
  return JoinHostPort(host, std::to_string(port));
}

tcp::endpoint tcpAddr::endpoint() const {
  if (!ip.is_v6() || zone.empty()) return {ip, port};
  auto v6 = ip.to_v6();
  v6.scope_id(interfaceIndex(zone));
  return {v6, port};
}

Result<tcpDialer> linkTCP::dialerFor(tcpAddr& destination, const std::string& sintf) {
  const bool linkLocal = isLinkLocalUnicast(destination.ip);
  if (linkLocal) {
    // Written into the caller's destination: a link-local address has meaning only on one
    // interface's network, so it cannot be dialled without naming one. `sintf` overrides a zone
    // already there.
    if (!sintf.empty()) destination.zone = sintf;
    if (destination.zone.empty()) return Failure::text("link-local address requires a zone");
  }
  tcpDialer dialer;
  if (sintf.empty()) return dialer;
  // The zone already names the way out, so for a link-local destination an interface not found,
  // unreadable addresses or no matching source are not fatal: the dial goes on without a bound
  // source. An interface found to be down still fails.
  const bool zoned = linkLocal && !destination.zone.empty();
  const auto iface = interfaceByName(sintf);
  if (!iface) {
    if (zoned) return dialer;
    return Failure::text(fmt::format("interface {:?} not found", sintf));
  }
  if (!iface->up) return Failure::text(fmt::format("interface {:?} is not up", sintf));
  const auto addresses = interfaceAddresses(sintf);
  if (!addresses) {
    if (zoned) return dialer;
    return Failure::wrap(fmt::format("interface {:?} addresses not available", sintf),
                         addresses.error());
  }
  for (const auto& candidate : *addresses) {
    const auto& src = candidate.ip;
    if (!isGlobalUnicast(src) && !isLinkLocalUnicast(src)) continue;
    // Two flags are equal also when both are false, so a source is dropped here only when it
    // differs in both. With a global destination, a link-local source differs in both and is
    // passed over, while a global one goes on to the address family check.
    const bool sameGlobal = isGlobalUnicast(src) == isGlobalUnicast(destination.ip);
    const bool sameLinkLocal = isLinkLocalUnicast(src) == isLinkLocalUnicast(destination.ip);
    if (!sameGlobal && !sameLinkLocal) continue;
    if (isIPv4(src) != isIPv4(destination.ip)) continue;
    // The first match wins. Port 0 leaves the local port to the system.
    dialer.local = tcpAddr{src, 0, sintf};
    return dialer;
  }
  if (zoned) return dialer;
  return Failure::text(fmt::format("no suitable source address found on interface {:?}", sintf));
}

asio::awaitable<Result<tcp::socket>> linkTCP::connect(std::shared_ptr<corbel::actor::Context> ctx,
                                                      tcpAddr destination, tcpDialer dialer) {
  const auto executor = co_await asio::this_coro::executor;
  const auto target = destination.endpoint();
  auto socket = std::make_shared<tcp::socket>(executor);
  boost::system::error_code ec;
  socket->open(target.protocol(), ec);
  // Bound before connecting, as the source address cannot be chosen afterwards.
  if (!ec && dialer.local) socket->bind(dialer.local->endpoint(), ec);
  if (ec) co_return systemError(ec);
  auto connecting = connectWithin(std::move(ctx), socket, target, dialer.timeout);
  ec = co_await std::move(connecting);
  if (ec) {
    co_return Failure::wrap(fmt::format("dial tcp {}", destination.String()), systemError(ec));
  }
  co_return std::move(*socket);
}

tcpConn linkTCP::prepare(tcp::socket socket) {
  // Errors of these calls do not stop the link: an endpoint that cannot be read, say because the
  // peer is already gone, yields the text of an empty endpoint.
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(false), ec);
  std::string local = endpointText(socket.local_endpoint(ec));
  std::string remote = endpointText(socket.remote_endpoint(ec));
  // Taken before the next statement moves the socket away.
  auto& io = static_cast<asio::io_context&>(socket.get_executor().context());
  return {std::move(socket), asio::make_strand(io), std::move(local), std::move(remote)};
}

StreamPtr linkTCP::wrap(tcp::socket socket) {
  auto conn = prepare(std::move(socket));
  return std::make_shared<TcpStream>(std::move(conn.strand), std::move(conn.socket),
                                     std::move(conn.local), std::move(conn.remote));
}

asio::awaitable<Result<tcp::socket>> linkTCP::dialAddress(
    std::shared_ptr<corbel::actor::Context> ctx, asio::ip::address ip, std::uint16_t port,
    std::string sintf) {
  tcpAddr destination{ip, port, {}};
  // Called first, as it may fill in the zone of `destination` that connect then uses.
  auto dialer = dialerFor(destination, sintf);
  if (!dialer) co_return dialer.error();
  auto connecting = connect(std::move(ctx), destination, *dialer);
  co_return co_await std::move(connecting);
}

asio::awaitable<Result<StreamPtr>> linkTCP::dial(std::shared_ptr<corbel::actor::Context> ctx,
                                                 URI uri, linkInfo info, linkOptions) {
  // Named, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
  links::dialFunction dialOne = [ctx, sintf = info.sintf](
                                    std::string, asio::ip::address ip,
                                    std::uint16_t port) -> asio::awaitable<Result<StreamPtr>> {
    auto connecting = dialAddress(ctx, ip, port, sintf);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return socket.error();
    co_return wrap(std::move(*socket));
  };
  auto dialling = links_.findSuitableIP(std::move(uri), std::move(dialOne));
  co_return co_await std::move(dialling);
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkTCP::listen(
    std::shared_ptr<corbel::actor::Context>, URI uri, std::string sintf) {
  auto listening = listenWith(std::move(uri), std::move(sintf), wrap);
  co_return co_await std::move(listening);
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkTCP::listenWith(
    URI uri, std::string sintf, std::function<StreamPtr(tcp::socket)> makeStream) {
  // Filled by listenSocket through a reference, so it must live in this frame until the co_await
  // below is over.
  std::string addr;
  auto listening = listenSocket(std::move(uri), std::move(sintf), addr);
  auto acceptor = co_await std::move(listening);
  if (!acceptor) co_return acceptor.error();
  co_return std::make_shared<socketListener<tcp>>(std::move(*acceptor), std::move(addr),
                                                  std::move(makeStream));
}

asio::awaitable<Result<tcp::acceptor>> linkTCP::listenSocket(URI uri, std::string sintf,
                                                             std::string& addr) {
  std::string address = uri.host;
  if (!sintf.empty()) {
    // The interface becomes the IPv6 zone: "[fe80::1]:9001" with eth0 gives "[fe80::1%eth0]:9001".
    // An address that does not split stays as it is, and resolveListenAddress reports the error.
    if (auto split = SplitHostPort(address)) {
      address = fmt::format("[{}%{}]:{}", split->host, sintf, split->port);
    }
  }
  auto endpoint = co_await resolveListenAddress(address);
  if (!endpoint) co_return endpoint.error();
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Must precede bind to have its effect there. From open on, a step runs only if the ones before
  // it worked, so `ec` keeps the first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return Failure::wrap(fmt::format("listen tcp {}", address), systemError(ec));
  }
  // Asked of the socket rather than copied from the request, so that port 0 shows as the port
  // really assigned.
  addr = endpointText(acceptor.local_endpoint(ec));
  co_return std::move(acceptor);
}

}  // namespace ostrelld::core
