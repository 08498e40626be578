/*
 * Reaches a peer through a SOCKS5 proxy and refuses to listen. dial reads the target, the
 * credentials and the TLS choice from the URI, then gives findSuitableIP a function that connects
 * to one proxy address over TCP and runs negotiate on the socket. negotiate goes through the
 * proxy's steps in order, with exchange doing the writes and the exact reads. After that the
 * socket becomes a plain or a TLS stream.
 */
#include "src/core/link_socks.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "src/core/cancel_guard.hpp"
#include "src/core/link_tcp.hpp"
#include "src/core/link_tls.hpp"
#include "src/core/links.hpp"
#include "src/core/socks5.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// "/a:1/b" → "a:1".
std::string_view firstPathElement(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // With no further slash, find gives npos and the whole rest is taken. The result is a view into
  // `path`, which must outlive it.
  return path.substr(0, path.find('/'));
}

// Writes `out` (if any), then reads exactly `in.size()` bytes: never into the proxied stream that
// follows the proxy's last answer.
asio::awaitable<Status> exchange(tcp::socket& socket, std::span<const std::uint8_t> out,
                                 std::span<std::uint8_t> in) {
  if (!out.empty()) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(out.data(), out.size()), as_result);
    if (ec) co_return Failure::wrap("socks5: writing to the proxy", systemError(ec));
  }
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(in.data(), in.size()), as_result);
  if (ec == asio::error::eof) {
    co_return Failure::text("socks5: short reply: the proxy closed the connection");
  }
  if (ec) co_return Failure::wrap("socks5: reading from the proxy", systemError(ec));
  co_return Status{};
}

// Greeting, authentication when the proxy asks for it, and the connect request, each answer read
// to its exact length.
asio::awaitable<Status> negotiate(tcp::socket& socket, socks5::target to,
                                  std::optional<socks5::credentials> auth) {
  // One buffer serves all the answers, so each must be parsed before the next exchange overwrites
  // it. exchange gets spans, not copies, which is why the requests are locals that live across the
  // co_await.
  std::array<std::uint8_t, socks5::kMaxReplySize> in{};
  const auto greeting = socks5::greeting(auth.has_value());
  auto greeted = exchange(socket, greeting, std::span(in).first<socks5::kChoiceSize>());
  if (auto status = co_await std::move(greeted); !status) co_return status;
  const auto chosen =
      socks5::parseChoice(std::span(in).first<socks5::kChoiceSize>(), auth.has_value());
  if (!chosen) co_return chosen.error();
  // `auth` is dereferenced only here, which relies on parseChoice not returning the password
  // method when told that there are no credentials.
  if (*chosen == socks5::method::password) {
    const auto request = socks5::passwordRequest(*auth);
    if (!request) co_return request.error();
    auto answered = exchange(socket, *request, std::span(in).first<socks5::kAuthReplySize>());
    if (auto status = co_await std::move(answered); !status) co_return status;
    if (auto accepted = socks5::parseAuthReply(std::span(in).first<socks5::kAuthReplySize>());
        !accepted) {
      co_return accepted;
    }
  }
  const auto request = socks5::connectRequest(to);
  if (!request) co_return request.error();
  auto replied = exchange(socket, *request, std::span(in).first<socks5::kReplyHeadSize>());
  if (auto status = co_await std::move(replied); !status) co_return status;
  const auto length = socks5::replyLength(std::span(in).first<socks5::kReplyHeadSize>());
  if (!length) co_return length.error();
  // The reply's length varies with the kind of address in it, so the fixed head is read first and
  // tells how much is left. The length must lie between kReplyHeadSize and kMaxReplySize for the
  // subspan to be valid.
  auto rest = exchange(
      socket, {}, std::span(in).subspan(socks5::kReplyHeadSize, *length - socks5::kReplyHeadSize));
  co_return co_await std::move(rest);
}

}  // namespace

asio::awaitable<Result<StreamPtr>> linkSOCKS::dial(std::shared_ptr<corbel::actor::Context> ctx,
                                                   URI uri, linkInfo info, linkOptions options) {
  auto to = socks5::parseTarget(firstPathElement(uri.path));
  if (!to) co_return to.error();
  std::optional<socks5::credentials> auth;
  // A password without a user name counts as no credentials.
  if (auto user = uri.User(); !user.name.empty()) {
    auth = socks5::credentials{std::move(user.name), std::move(user.password)};
  }
  const bool tls = uri.LowerScheme() == "sockstls";
  const std::string serverName = options.tlsSNI.empty() ? uri.Hostname() : options.tlsSNI;
  // This lambda is a coroutine, and its captures live in the lambda object rather than in the
  // coroutine's frame: the function must stay alive until the awaitable it returned is done.
  links::dialFunction dialOne = [ctx, sintf = info.sintf, to = *to, auth, tls, serverName,
                                 timeout = timeout_](
                                    std::string, asio::ip::address ip,
                                    std::uint16_t port) -> asio::awaitable<Result<StreamPtr>> {
    auto connecting = linkTCP::dialAddress(ctx, ip, port, sintf);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return connected.error();
    // Shared with the guard's callback, which may close it while negotiate is suspended on it.
    auto socket = std::make_shared<tcp::socket>(std::move(*connected));
    const auto executor = co_await asio::this_coro::executor;
    {
      // A proxy that stalls, or the node stopping, ends the negotiation: the socket is closed, not
      // just cancelled, so that no step after the one under way can start.
      const deadlineGuard bound(ctx, executor, timeout, [socket] {
        boost::system::error_code ignored;
        socket->close(ignored);
      });
      auto negotiating = negotiate(*socket, to, auth);
      auto negotiated = co_await std::move(negotiating);
      // Looked at before the negotiation's own result, since closing the socket would show there
      // as a mere socket error.
      if (bound.expired()) {
        co_return Failure::text(
            fmt::format("socks5: the proxy at {} did not answer within {}",
                        JoinHostPort(ip.to_string(), std::to_string(port)),
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout)));
      }
      if (!negotiated) co_return negotiated.error();
    }
    // The next byte to read is the target's first, as negotiate took no more than the proxy's
    // answers. The block above has ended the guard before the socket is moved out.
    if (tls) co_return linkTLS::wrapClient(std::move(*socket), serverName, false);
    co_return linkTCP::wrap(std::move(*socket));
  };
  auto dialling = links_.findSuitableIP(std::move(uri), std::move(dialOne));
  co_return co_await std::move(dialling);
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkSOCKS::listen(
    std::shared_ptr<corbel::actor::Context>, URI, std::string) {
  co_return Failure::text("SOCKS listener not supported");
}

}  // namespace ostrelld::core
