/*
 * Dials and listens for links over KCP. A dial gets a socket and a strand of its own, starts a
 * session there, opens its first stream and waits on a timer until the peer answers, the session
 * ends, the deadline passes or the context is cancelled. Listening resolves the address, binds a
 * socket on the caller's strand and hands it to a listener. Both draw their sealers from one
 * factory that holds the key, so a key of the wrong length shows up as a failed dial or listen.
 */
#include "src/core/link_kcp.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "src/core/cancel_guard.hpp"
#include "src/core/links.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using udp = asio::ip::udp;

namespace {

// Puts the error code into the result instead of throwing, so a cancelled timer wait is an
// ordinary return.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A dial's side of its session, on the session's strand: ends the dial's wait once the peer
// answers, or the session ends.
class dialWait final : public kcpSessionOwner {
 public:
  explicit dialWait(std::shared_ptr<asio::steady_timer> waiter) : waiter_(std::move(waiter)) {}

  // Whether the peer answered; nothing while the dial still waits.
  std::optional<bool> answered;

 private:
  void heard(kcpSession&) override { settle(true); }
  void streamArrived(kcpSession&) override {}
  void ended(kcpSession&) override { settle(false); }
  // The first outcome stands. When a dial gives up, its own close of the session comes back here
  // through `ended` and changes nothing. The outcome is set before the cancel, because the woken
  // coroutine reads it.
  void settle(bool outcome) {
    if (answered) return;
    answered = outcome;
    waiter_->cancel();
  }

  const std::shared_ptr<asio::steady_timer> waiter_;
};

// The dial after the socket is made, on the socket's strand, where the session runs.
asio::awaitable<std::optional<Result<StreamPtr>>> dialOnStrand(
    std::shared_ptr<corbel::actor::Context> ctx, kcpSealerFactory sealers, kcpSettings settings,
    std::chrono::nanoseconds timeout, udp::endpoint remote, std::shared_ptr<quicSocket> socket) {
  const auto executor = co_await asio::this_coro::executor;
  const auto what = fmt::format("dial kcp {}", endpointText(remote));
  // Serves as an event, not a clock: it is set to the end of time, so only a cancel wakes whoever
  // waits on it.
  auto waiter =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  // The session keeps only a weak reference to its owner; this local keeps the wait alive until
  // the dial returns.
  auto owner = std::make_shared<dialWait>(waiter);
  auto session =
      kcpSession::make(socket, remote, {}, randombytes_random(), sealers, settings, owner, true);
  if (!session) {
    // A session would close the socket when it ends, but here none was made.
    socket->close();
    co_return Failure::wrap(what, session.error());
  }
  // Weak: the session holds the socket, and its streams hold the session.
  const std::weak_ptr<kcpSession> weak = *session;
  socket->start({[weak](std::span<const std::uint8_t> datagram, const udp::endpoint&,
                        const quicSocket::address&) {
                   if (auto s = weak.lock()) s->datagram(datagram);
                 },
                 [weak] {
                   if (auto s = weak.lock()) s->service();
                 }});
  // Opening a stream neither hands datagrams to the socket nor arms the session's timer; the
  // service call after it does both.
  auto stream = (*session)->openStream();
  (*session)->service();

  bool expired = false;
  {
    const deadlineGuard bound(ctx, executor, timeout, [waiter] { waiter->cancel(); });
    // Cancelling a timer nobody waits on wakes nobody, so an answer or a cancellation that came
    // before this point has to be looked for first.
    if (!ctx->cancelled() && !owner->answered) co_await waiter->async_wait(as_result);
    expired = bound.expired();
  }
  // Tested before the deadline and the cancellation, so an answer that arrives together with
  // either still wins. An empty optional is not equal to true and falls through like false.
  if (owner->answered == true) co_return StreamPtr(std::move(stream));
  (*session)->close();
  // Goes before the deadline: a dial both cancelled and expired reports the cancellation.
  if (ctx->cancelled()) {
    co_return Failure::system(std::make_error_code(std::errc::operation_canceled));
  }
  if (expired) {
    co_return Failure::wrap(what, Failure::system(std::make_error_code(std::errc::timed_out)));
  }
  co_return Failure::text(what + ": the session ended");
}

// "host:port" to listen on: an empty host is every IPv4 address, a name is resolved.
asio::awaitable<Result<udp::endpoint>> resolveListen(std::string address) {
  auto split = SplitHostPort(address);
  if (!split) co_return split.error();
  std::uint16_t port = 0;
  const auto& digits = split->port;
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text must be a number that fits 16 bits: "80x" stops at the x, and "70000" is out of
  // range.
  if (digits.empty() || parsed != std::errc() || end != digits.data() + digits.size()) {
    co_return Failure::text(fmt::format("invalid port {:?}", digits));
  }
  const std::string host = split->host.empty() ? "0.0.0.0" : split->host;
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolved, results] = co_await resolver.async_resolve(
      host, digits, udp::resolver::passive | udp::resolver::numeric_service, as_result);
  if (resolved || results.empty()) {
    co_return Failure::wrap(fmt::format("lookup {}", host), systemError(resolved));
  }
  // Only the first address is used, even when a name resolves to several.
  co_return udp::endpoint(results.begin()->endpoint().address(), port);
}

}  // namespace

asio::awaitable<Result<StreamPtr>> dialKCP(std::shared_ptr<corbel::actor::Context> ctx,
                                           kcpSealerFactory sealers, kcpSettings settings,
                                           std::chrono::nanoseconds timeout, udp::endpoint remote) {
  const auto executor = co_await asio::this_coro::executor;
  // The cast is unchecked: the caller must run on an executor of an io_context.
  auto strand = asio::make_strand(static_cast<asio::io_context&>(executor.context()));
  // A socket of the destination's family: IPv4 only for an IPv4 peer.
  auto socket = quicSocket::connect(strand, remote);
  if (!socket) {
    co_return Failure::wrap(fmt::format("dial kcp {}", endpointText(remote)), socket.error());
  }
  auto dialling = asio::co_spawn(
      strand, dialOnStrand(std::move(ctx), std::move(sealers), settings, timeout, remote, *socket),
      asio::use_awaitable);
  // Each return in `dialOnStrand` carries a value, so the optional is never empty here.
  co_return *co_await std::move(dialling);
}

asio::awaitable<Result<std::shared_ptr<linkKCPListener>>> listenKCP(kcpSealerFactory sealers,
                                                                    kcpSettings settings,
                                                                    std::string address) {
  const auto executor = co_await asio::this_coro::executor;
  // Null unless the executor is exactly this strand type; a plain io_context executor, for
  // example, is refused. The pointer leads into the local `executor`, which outlives the waits
  // below.
  const auto* strand = executor.target<quicSocket::Strand>();
  if (strand == nullptr) co_return Failure::text("kcp: listen must run on a strand");
  auto resolving = resolveListen(std::move(address));
  auto local = co_await std::move(resolving);
  if (!local) co_return local.error();
  auto socket = quicSocket::bind(*strand, *local);
  if (!socket) {
    co_return Failure::wrap(fmt::format("listen kcp {}", endpointText(*local)), socket.error());
  }
  // This sealer is the listener's own, for opening datagrams before their session is known; the
  // factory goes along to make those of the sessions.
  auto opener = sealers();
  if (!opener) co_return opener.error();
  auto listener = std::make_shared<linkKCPListener>(std::move(*socket), std::move(*opener),
                                                    std::move(sealers), settings);
  listener->start();
  co_return listener;
}

linkKCP::linkKCP(links& owner, std::span<const std::uint8_t> password)
    : links_(owner),
      sealers_([key = std::vector<std::uint8_t>(password.begin(), password.end())]()
                   -> Result<std::unique_ptr<kcp::datagramSealer>> {
        // Checked at each call, not in the constructor: a 16-byte password still constructs the
        // transport, then fails its dials and listens with this text. The fixed-size span below
        // relies on the check.
        if (key.size() != 32) return Failure::text("kcp: the password is not 32 bytes");
        return kcp::newAesGcmSealer(std::span<const std::uint8_t, 32>(key.data(), 32));
      }) {}

asio::awaitable<Result<StreamPtr>> linkKCP::dial(std::shared_ptr<corbel::actor::Context> ctx,
                                                 URI uri, linkInfo, linkOptions) {
  // Named, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
  links::dialFunction dialOne = [ctx, sealers = sealers_, settings = links_.settings().kcp,
                                 timeout = links_.settings().handshakeTimeout](
                                    std::string, asio::ip::address ip, std::uint16_t port) {
    // `dialKCP` takes its arguments by value, so the coroutine keeps its own copies and does not
    // depend on this function object staying alive.
    return dialKCP(ctx, sealers, settings, timeout, udp::endpoint(ip, port));
  };
  auto dialling = links_.findSuitableIP(std::move(uri), std::move(dialOne));
  co_return co_await std::move(dialling);
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkKCP::listen(
    std::shared_ptr<corbel::actor::Context>, URI uri, std::string) {
  // Here `uri.host` is the whole "host:port" text, which `resolveListen` splits. The caller's
  // coroutine must already run on a strand, as the listener's socket is bound to it.
  auto listening = listenKCP(sealers_, links_.settings().kcp, uri.host);
  auto listener = co_await std::move(listening);
  if (!listener) co_return listener.error();
  co_return std::shared_ptr<transportListener>(std::move(*listener));
}

}  // namespace ostrelld::core
