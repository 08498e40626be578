// The KCP transport: a link is the first stream of a multiplexer session over KCP over UDP, each
// datagram sealed with AES-256-GCM under the network password, with Reed-Solomon parity after
// every 8 data datagrams (see kcp_session.hpp).
//
// A dial has a UDP socket and a strand of its own, and a fresh random conversation id; it is done
// once the peer has answered, so that a peer with another password (whose datagrams never open)
// fails the dial by its time-out. A listener has one UDP socket whose strand also runs every
// session accepted on it (see kcp_listener.hpp).
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>

#include "src/core/kcp_listener.hpp"
#include "src/core/kcp_settings.hpp"
#include "src/core/link_protocol.hpp"

namespace ostrelld::core {

class links;

class linkKCP final : public linkProtocol {
 public:
  // Seals with `password`, the node's 32 password bytes.
  linkKCP(links& owner, std::span<const std::uint8_t> password);

  asio::awaitable<corbel::types::Result<StreamPtr>> dial(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info,
      linkOptions options) override;
  // On the URI's host:port (UDP). Must run on a strand, where `accept` runs later.
  asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) override;

 private:
  links& links_;
  const kcpSealerFactory sealers_;
};

// The transport's two halves for one address, with the sealing of the caller's choice.
//
// Dials `remote` and opens a stream (a kcpStream); done once the peer has answered, within
// `timeout` and while `ctx` lasts.
asio::awaitable<corbel::types::Result<StreamPtr>> dialKCP(
    std::shared_ptr<corbel::actor::Context> ctx, kcpSealerFactory sealers, kcpSettings settings,
    std::chrono::nanoseconds timeout, asio::ip::udp::endpoint remote);
// Listens on "host:port" (an empty host is every IPv4 address, a name is resolved). Must run on a
// strand, where `accept` runs later.
asio::awaitable<corbel::types::Result<std::shared_ptr<linkKCPListener>>> listenKCP(
    kcpSealerFactory sealers, kcpSettings settings, std::string address);

}  // namespace ostrelld::core
