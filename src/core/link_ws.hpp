// The WebSocket transports (RFC 6455): ws, a plain HTTP upgrade over TCP, dialled and listened
// for; wss, the upgrade over TLS, dialled only (a node takes wss links through a reverse proxy
// that ends TLS in front of a ws listener).
//
// Both ends insist on the subprotocol "6007". A link's stream carries each write as exactly one
// binary message, and reads the incoming binary messages as one continuous byte stream, frame by
// frame into the reader's buffer (no message is collected in memory, and none is too large). A
// text message ends the stream: the reader closes the WebSocket with status 1003 and fails with
// "unexpected frame type read (expected MessageBinary): MessageText". A close from the peer with
// status 1000 or 1001 reads as the end of the stream; any other status as an error. Closing the
// stream sends a close with status 1000 (and gives up on the peer's answer after a second).
//
// Dialling: the address selection and the dialer of the TCP transport; an HTTP proxy from the
// environment when one is configured (http_proxy for ws, https_proxy for wss, through CONNECT; see
// http_proxy.hpp); for wss, TLS 1.2 or 1.3 with the server name from `sni=` or the URI's host and
// ALPN "6007" (and "http/1.1", for reverse proxies), within 5 seconds; then the upgrade request,
// with the Host header the host name written in the URI and the URI's path and query as its target,
// and 5 seconds to wait for the answer's headers.
//
// Listening (ws only): each accepted connection reads its upgrade request within the settings'
// request time-out (10 seconds) and a bounded head (`linkSettings::wsHeaderLimit`), passes the
// Origin check of ws_origin.hpp, and gets its answer within the same time-out again. A client that
// did not offer "6007" is upgraded and then closed with status 1008 and "client must speak the
// 6007 subprotocol". At most `linkSettings::wsUpgradesPerListener` connections are in their upgrade
// at once (a finished one counts until the link manager takes it); the listener accepts no more
// connections meanwhile. The streams of a listener's links end with the listener's context; the
// streams of dialled links with the link's.
//
// Beast stays inside link_ws.cpp: this header names only our types.
#pragma once

#include <memory>
#include <string>

#include "src/core/http_proxy.hpp"
#include "src/core/link_protocol.hpp"

namespace ostrelld::core {

class links;

// What both schemes share: dialling.
class linkWebSocket : public linkProtocol {
 public:
  asio::awaitable<corbel::types::Result<StreamPtr>> dial(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info,
      linkOptions options) override;

 protected:
  // Reads the proxy settings of the process environment once, here.
  linkWebSocket(links& owner, bool secure);

  links& links_;

 private:
  const bool secure_;
  const proxyEnvironment proxies_;
};

class linkWS final : public linkWebSocket {
 public:
  explicit linkWS(links& owner) : linkWebSocket(owner, false) {}

  asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) override;
};

class linkWSS final : public linkWebSocket {
 public:
  explicit linkWSS(links& owner) : linkWebSocket(owner, true) {}

  // Always fails: "WSS listener not supported, use WS listener behind reverse proxy instead".
  asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) override;
};

}  // namespace ostrelld::core
