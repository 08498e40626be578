// The TLS transport: TCP dialled and listened for as the TCP transport does, with TLS on top. TLS
// here only encrypts: every certificate is accepted, and a peer proves who it is in the link
// handshake that runs inside the TLS stream.
//
// Nothing of the TLS library is touched until the first TLS dial or listen, so a node that never
// speaks TLS never pays for its code and tables.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "src/core/link_protocol.hpp"

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace ostrelld::core {

class links;
struct tlsConfig;

class linkTLS final : public linkProtocol {
 public:
  // `config`, the node's certificate and key, must outlive the transport; without it every listen
  // fails.
  linkTLS(links& owner, const tlsConfig* config) : links_(owner), config_(config) {}

  // TLS 1.2 or 1.3, ALPN "6007" offered, the server name from `sni=` or else the URI's host. The
  // TLS handshake runs here, within the link handshake's time-out.
  asio::awaitable<corbel::types::Result<StreamPtr>> dial(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info,
      linkOptions options) override;
  // TLS 1.3 at least, the node's certificate, no client certificate asked for, no ALPN. An
  // accepted connection runs its TLS handshake on its first read or write, i.e. inside the link
  // handshake and under its deadline.
  asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) override;

  // A connected socket as the client end of a TLS stream (TLS 1.2 or 1.3, every certificate
  // accepted) whose handshake runs on the first read or write. `serverName` goes out as the
  // server name unless it is empty or an IP address; `offerAlpn` offers "6007".
  static StreamPtr wrapClient(asio::ip::tcp::socket socket, std::string serverName, bool offerAlpn);

  // What `wrapClient` builds on, for transports that run TLS under a protocol of their own (wss):
  // the client context every TLS dial shares (TLS 1.2 or 1.3, every certificate accepted), and the
  // settings of one client connection (the server name unless it is empty or an IP address, and
  // ALPN "6007" when `offerAlpn`).
  static std::shared_ptr<asio::ssl::context> clientContext();
  static void configureClient(ssl_st* ssl, const std::string& serverName, bool offerAlpn);

 private:
  // Made on first use and kept.
  corbel::types::Result<std::shared_ptr<asio::ssl::context>> serverContext();

  links& links_;
  const tlsConfig* const config_;
  std::mutex mu_;
  std::shared_ptr<asio::ssl::context> server_;
};

}  // namespace ostrelld::core
