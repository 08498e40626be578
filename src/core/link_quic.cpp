/*
 * Dials and listens for links over QUIC. A dial hands findSuitableIP a function that runs
 * dialAddress for one address: it connects a UDP socket, makes the connection on a strand of its
 * own and then waits on a timer that serves only as a wake-up. The connection reports through
 * dialOwner, which records the first outcome under a mutex and cancels that timer. Listening
 * checks the identity, the strand and the address in turn before it binds the socket and starts a
 * linkQUICListener. Both directions share one quicIdentity, made when first needed.
 */
#include "src/core/link_quic.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "src/core/cancel_guard.hpp"
#include "src/core/links.hpp"
#include "src/core/quic_connection.hpp"
#include "src/core/quic_identity.hpp"
#include "src/core/quic_listener.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using udp = asio::ip::udp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

Failure cancelled() {
  return Failure::system(std::make_error_code(std::errc::operation_canceled));
}

// A dial's side of its connection: tells the waiting dial how the connection came up. Settled from
// the connection's strand, read on the dial's.
class dialOwner final : public quicConnectionOwner {
 public:
  explicit dialOwner(std::shared_ptr<asio::steady_timer> waiter) : waiter_(std::move(waiter)) {}

  // Whether the stream opened; nothing while the connection is still coming up.
  std::optional<bool> outcome() {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  void cidAdded(std::span<const std::uint8_t>, linkQUICStream&) override {}
  void cidRemoved(std::span<const std::uint8_t>) override {}
  void opened(linkQUICStream&) override { settle(true); }
  void ended(linkQUICStream&) override { settle(false); }

  // Both callbacks land here and the first to come wins: an end after the opening leaves the
  // outcome at true.
  void settle(bool open) {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = open;
    // Posted to the dial's own executor because a steady_timer must not be used from two threads
    // at once. The outcome is stored before the post, so the woken dial finds it; the captured
    // pointer keeps the timer alive until then.
    asio::post(waiter_->get_executor(), [waiter = waiter_] { waiter->cancel(); });
  }

  const std::shared_ptr<asio::steady_timer> waiter_;
  std::mutex mu_;
  std::optional<bool> outcome_;
};

// One dial to one address: the handshake and the stream's opening, within `timeout` and while
// `ctx` lasts. Runs on a strand.
asio::awaitable<Result<StreamPtr>> dialAddress(std::shared_ptr<corbel::actor::Context> ctx,
                                               std::shared_ptr<const quicIdentity> identity,
                                               quicSettings settings,
                                               std::chrono::nanoseconds timeout,
                                               std::string serverName, udp::endpoint remote,
                                               std::shared_ptr<quicTokenStore> tokens) {
  const auto executor = co_await asio::this_coro::executor;
  const auto what = fmt::format("dial quic {}", endpointText(remote));
  auto strand = asio::make_strand(static_cast<asio::io_context&>(executor.context()));
  auto socket = quicSocket::connect(strand, remote);
  if (!socket) co_return Failure::wrap(what, socket.error());
  // Set to the end of time, the timer does not fire by itself: a wait on it ends by cancel(), from
  // settle or from the guard below.
  auto waiter =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto owner = std::make_shared<dialOwner>(waiter);
  // The connection is made on its own strand, where all of it runs.
  auto making = asio::co_spawn(
      strand,
      // In an optional: what co_spawn hands back must have a default.
      [=]() -> asio::awaitable<std::optional<Result<std::shared_ptr<linkQUICStream>>>> {
        auto conn =
            linkQUICStream::client(*socket, identity, settings, owner, serverName, remote, tokens);
        if (!conn) {
          (*socket)->close();
          co_return conn;
        }
        // Weak: the connection holds the socket, and its users hold the connection.
        const std::weak_ptr<linkQUICStream> weak = *conn;
        (*socket)->start({[weak](std::span<const std::uint8_t> packet, const udp::endpoint& from,
                                 const quicSocket::address&) {
                            if (auto c = weak.lock()) c->receive(packet, from);
                          },
                          [weak] {
                            if (auto c = weak.lock()) c->flush();
                          }});
        co_return conn;
      },
      asio::use_awaitable);
  auto conn = *co_await std::move(making);
  if (!conn) co_return Failure::wrap(what, conn.error());

  bool expired = false;
  {
    const deadlineGuard bound(ctx, executor, timeout, [waiter] { waiter->cancel(); });
    // cancel() does nothing when no wait is pending, so an outcome that came while the connection
    // was being made must be looked up first. None is lost between the check and the wait: settle
    // posts its cancel to this strand, where it runs only once the coroutine has suspended.
    if (!ctx->cancelled() && !owner->outcome()) co_await waiter->async_wait(as_result);
    // Read while the guard still exists; the code below needs it to tell a time-out from a broken
    // connection.
    expired = bound.expired();
  }
  // An opened stream counts even if the deadline passed in the same moment. Otherwise the
  // connection is closed and the reasons are tried in order: the caller's cancellation, the
  // time-out, the peer's close, then a general failure.
  if (owner->outcome() == true) co_return StreamPtr(*conn);
  (*conn)->close();
  if (ctx->cancelled()) co_return cancelled();
  if (expired) {
    co_return Failure::wrap(what, Failure::system(std::make_error_code(std::errc::timed_out)));
  }
  if (const auto peer = (*conn)->peerClose()) {
    co_return Failure::text(fmt::format("{}: closed by the peer: error {}{}{}", what, peer->code,
                                        peer->reason.empty() ? "" : ": ", peer->reason));
  }
  co_return Failure::text(what + ": the connection failed");
}

// "host:port" to listen on: an empty host is every IPv4 address, a name is resolved.
asio::awaitable<Result<udp::endpoint>> listenEndpoint(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) co_return split.error();
  unsigned port = 0;
  const auto& digits = split->port;
  // At most five digits keep stoul in range, so the order of the tests matters: "123456" stops at
  // the length, "70000" only at the comparison with 65535.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos ||
      (port = static_cast<unsigned>(std::stoul(digits))) > 65535) {
    co_return Failure::text(fmt::format("invalid port {:?}", digits));
  }
  if (split->host.empty()) co_return udp::endpoint(udp::v4(), static_cast<std::uint16_t>(port));
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(split->host, ec);
  if (!ec) co_return udp::endpoint(ip, static_cast<std::uint16_t>(port));
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolved, results] = co_await resolver.async_resolve(split->host, digits, as_result);
  if (resolved || results.empty()) {
    co_return Failure::wrap(fmt::format("lookup {}", split->host), systemError(resolved));
  }
  // A name with several addresses is listened on at the first one only.
  co_return results.begin()->endpoint();
}

}  // namespace

linkQUIC::linkQUIC(links& owner, const tlsConfig* config)
    : links_(owner), config_(config), tokens_(std::make_shared<quicTokenStore>()) {}

// Locked, so that dials and listens starting together end up with one identity. A failure is not
// kept: the next call tries again.
Result<std::shared_ptr<const quicIdentity>> linkQUIC::identity() {
  std::lock_guard lock(mu_);
  if (identity_) return identity_;
  auto made = quicIdentity::make(config_);
  if (!made) return made.error();
  identity_ = std::move(*made);
  return identity_;
}

asio::awaitable<Result<StreamPtr>> linkQUIC::dial(std::shared_ptr<corbel::actor::Context> ctx,
                                                  URI uri, linkInfo, linkOptions options) {
  auto identity = this->identity();
  if (!identity) co_return identity.error();
  // Named, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
  links::dialFunction dialOne = [ctx, identity = *identity, settings = links_.settings().quic,
                                 timeout = links_.settings().handshakeTimeout, sni = options.tlsSNI,
                                 tokens = tokens_](std::string host, asio::ip::address ip,
                                                   std::uint16_t port) {
    // The lambda is no coroutine itself; it copies what it captured into dialAddress's parameters,
    // so a dial under way does not depend on the lambda's life.
    return dialAddress(ctx, identity, settings, timeout, sni.empty() ? host : sni,
                       udp::endpoint(ip, port), tokens);
  };
  auto dialling = links_.findSuitableIP(std::move(uri), std::move(dialOne));
  co_return co_await std::move(dialling);
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkQUIC::listen(
    std::shared_ptr<corbel::actor::Context>, URI uri, std::string) {
  auto identity = this->identity();
  if (!identity) co_return identity.error();
  if (!(*identity)->hasCertificate()) co_return Failure::text("quic: the node has no certificate");
  const auto executor = co_await asio::this_coro::executor;
  // target gives null unless the executor holds exactly this strand type, so a caller on a bare
  // io_context is turned away here. The socket then runs on the caller's strand, not on a new one
  // as in a dial.
  const auto* strand = executor.target<quicSocket::Strand>();
  if (strand == nullptr) co_return Failure::text("quic: listen must run on a strand");
  auto resolving = listenEndpoint(uri.host);
  auto local = co_await std::move(resolving);
  if (!local) co_return local.error();
  auto socket = quicSocket::bind(*strand, *local);
  if (!socket) {
    co_return Failure::wrap(fmt::format("listen quic {}", endpointText(*local)), socket.error());
  }
  // Moves only the local pointer; the transport keeps its own reference in identity_ for later
  // calls.
  auto listener = std::make_shared<linkQUICListener>(std::move(*socket), std::move(*identity),
                                                     links_.settings().quic);
  listener->start();
  co_return std::shared_ptr<transportListener>(std::move(listener));
}

}  // namespace ostrelld::core
