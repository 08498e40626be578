// The link manager: a task per configured peer that dials, backs off and redials for ever; an
// accept loop per listener; the handshake and the hand-off of every connection to the routing
// layer; a table of links with byte counters and once-a-second rates.
//
// An actor: the table and the listener set change only inside its mailbox. Tasks are coroutines on
// strands of their own, and reach the table by an awaited delivery. `add`, `listen`, `shutdown`
// and `states` block, for threads outside the loop (the node core's constructor and stop).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/context.hpp"
#include "corbel/types/logger.hpp"
#include "src/core/link_kcp.hpp"
#include "src/core/link_protocol.hpp"
#include "src/core/link_quic.hpp"
#include "src/core/link_socks.hpp"
#include "src/core/link_tcp.hpp"
#include "src/core/link_tls.hpp"
#include "src/core/link_unix.hpp"
#include "src/core/link_ws.hpp"

namespace corbel::network {
class PacketConn;
}

namespace ostrelld::core {

enum class linkType : std::uint8_t { persistent = 0, incoming = 2 };

// Durations and bounds of the link manager; tests shorten the durations.
struct linkSettings {
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(6);
  // The first back-off wait is twice this, and each further one doubles.
  std::chrono::nanoseconds backoffUnit = std::chrono::seconds(1);
  std::chrono::nanoseconds rateInterval = std::chrono::seconds(1);
  // A SOCKS proxy's whole negotiation, after the TCP connect.
  std::chrono::nanoseconds proxyTimeout = std::chrono::seconds(5);
  // Connections of one listener whose handshake has not ended yet; the listener stops accepting
  // while this many are open, so slow or silent peers cannot exhaust descriptors.
  std::size_t handshakesPerListener = 64;
  quicSettings quic;
  kcpSettings kcp;
  // A WebSocket listener's HTTP side: how long reading an upgrade request may take, and writing
  // the answer (each); how large the request's head may be; how many connections may be in their
  // upgrade at once (further ones wait in the kernel's backlog).
  std::chrono::nanoseconds wsRequestTimeout = std::chrono::seconds(10);
  std::size_t wsHeaderLimit = 16 << 10;
  std::size_t wsUpgradesPerListener = 64;
};

// What the link manager uses of the node core.
struct linkEnvironment {
  std::shared_ptr<corbel::actor::Context> ctx;  // the core's
  std::array<std::uint8_t, 64> secret{};
  corbel::types::PublicKey publicKey{};
  std::vector<std::uint8_t> password;
  corbel::types::Logger* log = nullptr;
  corbel::network::PacketConn* routing = nullptr;
  const tlsConfig* tls = nullptr;  // the node's certificate and key, for the TLS transport
};

// The byte counters of one link's connection. The totals are the stream's own atomic counts.
struct linkConn {
  linkConn(StreamPtr c, std::chrono::system_clock::time_point since)
      : conn(std::move(c)), up(since) {}
  std::uint64_t rx() const { return conn->bytes_read(); }
  std::uint64_t tx() const { return conn->bytes_written(); }

  const StreamPtr conn;
  std::atomic<std::uint64_t> rxrate{0}, txrate{0}, lastrx{0}, lasttx{0};
  const std::chrono::system_clock::time_point up;
};

// A one-slot signal that ends a back-off wait, and only a wait in progress.
class kickSignal {
 public:
  // True when a wait was in progress; it then ends soon.
  bool trySend();
  // Waits for `delay` (for ever without one), a kick, or the end of `ctx`; false for the latter.
  asio::awaitable<bool> wait(std::shared_ptr<corbel::actor::Context> ctx,
                             std::optional<std::chrono::nanoseconds> delay);

 private:
  std::mutex mu_;
  std::shared_ptr<asio::steady_timer> waiting_;
};

struct link {
  std::shared_ptr<corbel::actor::Context> ctx;
  std::shared_ptr<kickSignal> kick = std::make_shared<kickSignal>();
  linkType type = linkType::persistent;
  std::string linkProto;
  // Inside the links actor only.
  std::shared_ptr<linkConn> _conn;
  std::optional<corbel::types::Failure> _err;
  std::chrono::system_clock::time_point _errtime{};
};

// A running listener; `Cancel` stops it.
struct Listener {
  std::shared_ptr<transportListener> listener;
  std::shared_ptr<corbel::actor::Context> ctx;
  std::function<void()> Cancel;
  std::string Addr() const { return listener->addr(); }
};

// One row of the link table, for tools and tests.
struct linkState {
  linkInfo info;
  linkType type;
  std::string linkProto;
  bool connected = false;
  std::optional<std::string> error;
  std::uint64_t rx = 0, tx = 0, rxrate = 0, txrate = 0;
};

class links {
 public:
  using dialFunction = std::function<asio::awaitable<corbel::types::Result<StreamPtr>>(
      std::string host, asio::ip::address ip, std::uint16_t port)>;

  // Starts the rate passes. `environment` must outlive the links.
  links(asio::io_context& io, linkEnvironment environment, linkSettings settings = {});
  ~links();
  links(const links&) = delete;
  links& operator=(const links&) = delete;

  corbel::types::Status add(const URI& uri, const std::string& sintf, linkType type);
  corbel::types::Result<std::shared_ptr<Listener>> listen(const URI& uri, const std::string& sintf);
  // Stops every listener and closes every connection, then waits until every task has ended.
  void shutdown();
  std::vector<linkState> states();
  // The addresses the running listeners accept on.
  std::vector<std::string> listenAddresses();
  const linkSettings& settings() const { return settings_; }

  asio::awaitable<corbel::types::Result<StreamPtr>> connect(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info, linkOptions options);
  corbel::types::Result<linkProtocol*> dialerFor(const URI& uri);
  asio::awaitable<corbel::types::Result<StreamPtr>> findSuitableIP(URI uri, dialFunction dial);
  // The handshake and the routing layer's session on one connection; the error it ended with.
  // `handshakeEnded` runs once the handshake is over, however it ended.
  asio::awaitable<std::optional<corbel::types::Failure>> handler(
      linkType type, linkOptions options, std::shared_ptr<linkConn> conn,
      std::function<void()> onSuccess, std::function<void()> handshakeEnded = {});

 private:
  struct handshakeSlots;
  class taskCount;

  asio::awaitable<void> peerTask(std::shared_ptr<link> entry, URI uri, linkInfo info,
                                 linkOptions options);
  asio::awaitable<void> acceptTask(std::shared_ptr<Listener> listener, URI uri, std::string sintf);
  asio::awaitable<void> connectionTask(StreamPtr conn, URI uri, std::string sintf,
                                       std::shared_ptr<handshakeSlots> slots);
  // The back-off wait: false when the link or the core has ended.
  asio::awaitable<bool> backoff(link& entry, std::int32_t& counter,
                                std::chrono::nanoseconds maxBackoff);
  void _updateAverages();
  void scheduleRates();
  // Runs `task` on a strand of its own, or on `executor`, counted until it ends.
  void spawn(asio::awaitable<void> task);
  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

  asio::io_context& io_;
  const linkEnvironment env_;
  const linkSettings settings_;
  corbel::actor::Actor actor_;
  linkTCP tcp_;
  linkTLS tls_;
  linkUNIX unix_;
  linkSOCKS socks_;
  linkQUIC quic_;
  linkWS ws_;
  linkWSS wss_;
  linkKCP kcp_;
  asio::steady_timer rateTimer_;

  std::map<linkInfo, std::shared_ptr<link>> _links;
  std::map<Listener*, std::shared_ptr<Listener>> _listeners;

  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  std::size_t tasks_ = 0;
};

}  // namespace ostrelld::core
