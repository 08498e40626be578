// The QUIC transport: a link is the first bidirectional stream of one QUIC connection (ngtcp2 with
// GnuTLS), under the node's own Ed25519 certificate. Every certificate is accepted: a peer proves
// who it is in the link handshake that runs inside the stream.
//
// A dial has a UDP socket and a strand of its own. A listener has one UDP socket whose strand also
// runs every connection accepted on it: the connection-ID demultiplexing, each connection's
// ngtcp2 state and its stream (see quic_connection.hpp).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "src/core/link_protocol.hpp"
#include "src/core/quic_settings.hpp"

namespace ostrelld::core {

class links;
class quicIdentity;
class quicTokenStore;
struct tlsConfig;

class linkQUIC final : public linkProtocol {
 public:
  // `config`, the node's certificate and key, must outlive the transport; without it every listen
  // fails. GnuTLS is set up on the first dial or listen.
  linkQUIC(links& owner, const tlsConfig* config);

  // ALPN "6007" offered, the server name from `sni=` or else the URI's host; done once the QUIC
  // handshake is over and the stream open, within the link handshake's time-out.
  asio::awaitable<corbel::types::Result<StreamPtr>> dial(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info,
      linkOptions options) override;
  // On the URI's host:port (UDP). An incoming connection that opens no stream within the stream
  // wait is closed with application error 1, "stream error: …"; one whose stream the accept loop
  // does not take within it, with "stream not created". Must run on a strand, where `accept` runs
  // later.
  asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) override;

 private:
  // Made on first use and kept.
  corbel::types::Result<std::shared_ptr<const quicIdentity>> identity();

  links& links_;
  const tlsConfig* const config_;
  std::mutex mu_;
  std::shared_ptr<const quicIdentity> identity_;
  // Tokens servers gave, for the next dial to the same address.
  const std::shared_ptr<quicTokenStore> tokens_;
};

}  // namespace ostrelld::core
