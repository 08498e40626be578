// The WebSocket transports on Boost.Beast. Contents, in order:
// - the error texts of a WebSocket link's stream;
// - the stream (`wsStream`, over TCP or over TLS): one binary message per write, frame by frame
//   into the reader's buffer, the close handshake bounded in time;
// - the listener: the TCP accept loop, one upgrade per connection on the connection's strand, the
//   queue of upgraded streams that `accept` takes from;
// - dialling: the proxy tunnel, TLS, the upgrade; then linkWS and linkWSS.
#include "src/core/link_ws.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corbel/actor/strand_stream.hpp"
#include "src/core/cancel_guard.hpp"
#include "src/core/link_tcp.hpp"
#include "src/core/link_tls.hpp"
#include "src/core/links.hpp"
#include "src/core/read_ahead_stream.hpp"
#include "src/core/ws_origin.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSubprotocol = "6007";
constexpr std::string_view kNoSubprotocol = "client must speak the 6007 subprotocol";
// Each step of a dial after the TCP connect: the proxy's answer to CONNECT, the TLS handshake, the
// answer to the upgrade request.
constexpr auto kDialStepTimeout = 5s;
// How long a closing stream waits for the peer's close frame before it drops the connection.
constexpr auto kCloseWait = 1s;
// ALPN of a wss dial, in wire form: "6007", and "http/1.1" beside it, which the upgrade is and
// which a reverse proxy in front of the listener insists on (nginx ends a handshake that offers no
// protocol it knows).
constexpr std::array<unsigned char, 14> kAlpn{4,   '6', '0', '0', '7', 8,   'h',
                                              't', 't', 'p', '/', '1', '.', '1'};
// A proxy's answer to CONNECT is a head and nothing more.
constexpr std::size_t kProxyHeaderLimit = 16 << 10;
// What a client writes at once: the masked copy of a message goes out in pieces of this size.
constexpr std::size_t kWriteBufferBytes = 64 << 10;

// A read that has taken a whole message goes on to the next one while this much room is left.
constexpr std::size_t kMinReadRoom = 2 << 10;

// --- errors --------------------------------------------------------------------------------------

enum class wsError { unexpectedText = 1 };

class wsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket link"; }
  std::string message(int value) const override {
    switch (static_cast<wsError>(value)) {
      case wsError::unexpectedText:
        return "unexpected frame type read (expected MessageBinary): MessageText";
    }
    return "websocket link error";
  }
};

// A close frame from the peer with a status other than 1000 and 1001; the value is the status.
class wsCloseCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket close"; }
  std::string message(int value) const override {
    return fmt::format("received close frame: status = {}", value);
  }
};

boost::system::error_code make(wsError e) {
  static const wsCategory category;
  return {static_cast<int>(e), category};
}

boost::system::error_code closedWith(std::uint16_t code) {
  static const wsCloseCategory category;
  return {static_cast<int>(code), category};
}

// Beast's and Asio's errors keep their category, and so their text.
Failure failure(const boost::system::error_code& ec) {
  return Failure::system(std::error_code(ec));
}

// --- the stream ----------------------------------------------------------------------------------

// A link's stream over one WebSocket connection, `Next` being a TCP socket or a TLS stream over
// one. Made before the opening handshake, which runs on the stream's strand (`upgraded` ends it);
// handed out only after it.
template <typename Next>
class wsStream final : public corbel::actor::StrandStream {
 public:
  using Ws = websocket::stream<Next>;

  template <typename... NextArgs>
  explicit wsStream(tcpConn conn, NextArgs&&... args)
      : StrandStream(std::move(conn.strand)),
        ws_(std::move(conn.socket), std::forward<NextArgs>(args)...),
        closeTimer_(strand()),
        local_(std::move(conn.local)),
        remote_(std::move(conn.remote)) {
    ws_.binary(true);
    // One frame per message; a message of any size.
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

  ~wsStream() override {
    if (ctx_) ctx_->forget(registration_);
  }

  // Closes the stream when `ctx` ends (at once if it has).
  void bindContext(std::shared_ptr<corbel::actor::Context> ctx) {
    ctx_ = std::move(ctx);
    registration_ = ctx_->on_cancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close();
    });
  }

  // On the strand, during the opening handshake.
  Ws& ws() { return ws_; }
  const Strand& executorStrand() const { return strand(); }
  // The opening handshake succeeded: from now on a close sends a close frame.
  void upgraded() { open_ = true; }
  // Drops the connection; on the strand.
  void drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }
  // Sends a close frame with `code` and `reason` (once), and drops the connection when the peer
  // has answered, or after kCloseWait; on the strand.
  void sendClose(websocket::close_code code, std::string_view reason) {
    if (closing_) return;
    closing_ = true;
    if (!open_) return drop();
    closeTimer_.expires_after(kCloseWait);
    closeTimer_.async_wait([self = self()](const boost::system::error_code& ec) {
      if (!ec) self->drop();
    });
    // Beast queues the close behind a write in flight; a read in flight takes the peer's answer.
    ws_.async_close(
        websocket::close_reason(code, reason),
        asio::bind_executor(strand(), [self = self()](const boost::system::error_code&) {
          self->closeTimer_.cancel();
          self->drop();
        }));
  }

  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }

 private:
  std::shared_ptr<wsStream> self() {
    return std::static_pointer_cast<wsStream>(shared_from_this());
  }

  // A read's completion, which may start the next frame's read before it completes the caller's.
  struct readStep {
    using executor_type = ReadDone::executor_type;
    using allocator_type = ReadDone::allocator_type;
    executor_type get_executor() const noexcept { return done.get_executor(); }
    allocator_type get_allocator() const noexcept { return done.get_allocator(); }
    void operator()(boost::system::error_code ec, std::size_t n) {
      stream->readStepped(ec, n, std::move(*this));
    }
    wsStream* stream;  // kept alive by `done`
    std::span<std::uint8_t> into;
    ReadDone done;
    std::size_t read = 0;  // message bytes already in `into`
  };

  void do_read_some(std::span<std::uint8_t> into, ReadDone done) override {
    if (deferred_) {
      // The error that ended a read which had already taken messages.
      return asio::post(
          strand(), asio::append(std::move(done), std::exchange(deferred_, {}), std::size_t{0}));
    }
    ws_.async_read_some(asio::buffer(into.data(), into.size()),
                        readStep{this, into, std::move(done)});
  }

  void readStepped(boost::system::error_code ec, std::size_t n, readStep step) {
    if (!ec && ws_.got_text()) {
      // What was read of the text is dropped with the link.
      sendClose(websocket::close_code::unknown_data, make(wsError::unexpectedText).message());
      return step.done(make(wsError::unexpectedText), 0);
    }
    if (!ec && (n > 0 ? continues(step, n) : step.read == 0 && !step.into.empty())) {
      // More messages have arrived: one read takes them all, as a TCP link's read would, instead
      // of handing the reader one small message at a time. An empty message (or the empty end of
      // one) gives the caller nothing yet.
      step.read += n;
      step.into = step.into.subspan(n);
      return ws_.async_read_some(asio::buffer(step.into.data(), step.into.size()), std::move(step));
    }
    if (ec == websocket::error::closed) {
      const auto code = ws_.reason().code;
      ec = code == websocket::close_code::normal || code == websocket::close_code::going_away
               ? boost::system::error_code(asio::error::eof)
               : closedWith(code);
    }
    if (ec && step.read > 0) deferred_ = std::exchange(ec, {});
    step.done(ec, step.read + n);
  }

  // Whether the read goes on after `n` more bytes: at a message's end, with room for another
  // small one, while more bytes have arrived. They may be only the start of a frame whose rest
  // is still on its way, normally right behind it, since a peer writes a frame at once.
  bool continues(const readStep& step, std::size_t n) {
    if (!ws_.is_message_done() || step.into.size() - n < kMinReadRoom) return false;
    if constexpr (requires { ws_.next_layer().buffered(); }) {
      if (ws_.next_layer().buffered() > 0) return true;
    }
    boost::system::error_code ec;
    return beast::get_lowest_layer(ws_).available(ec) > 0 && !ec;
  }

  void do_write_all(std::span<const std::uint8_t> data, WriteDone done) override {
    ws_.async_write(asio::buffer(data.data(), data.size()), std::move(done));
  }

  void do_cancel() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
  }

  void do_close() override { sendClose(websocket::close_code::normal, {}); }

  Ws ws_;
  asio::steady_timer closeTimer_;
  const std::string local_;
  const std::string remote_;
  std::shared_ptr<corbel::actor::Context> ctx_;
  corbel::actor::Context::Registration registration_ = 0;
  // On the strand only.
  boost::system::error_code deferred_;
  bool open_ = false;
  bool closing_ = false;
};

using plainStream = wsStream<readAheadStream<tcp::socket>>;
using tlsStream = wsStream<ssl::stream<tcp::socket>>;

// "6007" among the comma-separated subprotocols a client offers.
bool offersSubprotocol(std::string_view offered) {
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    auto token = offered.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == kSubprotocol) return true;
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return false;
}

// --- the listener --------------------------------------------------------------------------------

// Accepts TCP connections on its strand while fewer than the limit are in their upgrade, runs each
// upgrade on the connection's own strand, and queues the upgraded streams for `accept`. Everything
// but `close`'s post and the upgrades runs on the strand.
class wsListener final : public transportListener, public std::enable_shared_from_this<wsListener> {
 public:
  wsListener(tcp::acceptor acceptor, std::string addr, std::shared_ptr<corbel::actor::Context> ctx,
             wsAcceptOptions options, const linkSettings& settings)
      : acceptor_(std::move(acceptor)),
        addr_(std::move(addr)),
        ctx_(std::move(ctx)),
        options_(std::move(options)),
        requestTimeout_(settings.wsRequestTimeout),
        headerLimit_(settings.wsHeaderLimit),
        upgradeLimit_(std::max<std::size_t>(1, settings.wsUpgradesPerListener)) {}

  void start() {
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), asio::detached);
  }

  asio::awaitable<Result<StreamPtr>> accept() override {
    for (;;) {
      if (!ready_.empty()) {
        StreamPtr next = std::move(ready_.front());
        ready_.pop_front();
        released();
        co_return next;
      }
      if (closed_) co_return Failure::system(std::make_error_code(std::errc::operation_canceled));
      acceptWaiter_ = std::make_shared<asio::steady_timer>(acceptor_.get_executor(),
                                                           asio::steady_timer::time_point::max());
      auto waiter = acceptWaiter_;
      co_await waiter->async_wait(as_result);
    }
  }

  Status close() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->shut(); });
    return {};
  }

  std::string addr() const override { return addr_; }

 private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<wsListener> self) {
    while (!self->closed_) {
      while (self->inProgress_ >= self->upgradeLimit_ && !self->closed_) {
        self->slotWaiter_ = std::make_shared<asio::steady_timer>(
            self->acceptor_.get_executor(), asio::steady_timer::time_point::max());
        auto waiter = self->slotWaiter_;
        co_await waiter->async_wait(as_result);
      }
      if (self->closed_) break;
      auto [ec, socket] = co_await self->acceptor_.async_accept(as_result);
      if (ec) break;
      ++self->inProgress_;
      auto stream = std::make_shared<plainStream>(linkTCP::prepare(std::move(socket)));
      stream->bindContext(self->ctx_);
      asio::co_spawn(stream->executorStrand(), upgrade(self, stream), asio::detached);
    }
    self->shut();
  }

  // The server side of the opening handshake, on the connection's strand. Any failure drops the
  // connection; only an upgraded stream that speaks "6007" reaches the queue.
  static asio::awaitable<void> upgrade(std::shared_ptr<wsListener> self,
                                       std::shared_ptr<plainStream> stream) {
    const auto executor = co_await asio::this_coro::executor;
    auto& ws = stream->ws();
    auto drop = [stream] { stream->drop(); };
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(self->headerLimit_, std::numeric_limits<std::uint32_t>::max())));
    bool ok = false;
    {
      const deadlineGuard bound(self->ctx_, executor, self->requestTimeout_, drop);
      auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, parser, as_result);
      ok = !ec;
    }
    if (!ok) {
      stream->drop();
      co_return self->failed(stream);
    }
    auto request = parser.release();
    const auto origin = request[http::field::origin];
    const auto host = request[http::field::host];
    if (auto refused = checkOrigin(self->options_, std::string_view(origin.data(), origin.size()),
                                   std::string_view(host.data(), host.size()))) {
      http::response<http::string_body> answer{http::status::forbidden, request.version()};
      answer.set(http::field::content_type, "text/plain; charset=utf-8");
      answer.keep_alive(false);
      answer.body() = *refused + "\n";
      answer.prepare_payload();
      const deadlineGuard bound(self->ctx_, executor, self->requestTimeout_, drop);
      co_await http::async_write(ws.next_layer(), answer, as_result);
      stream->drop();
      co_return self->failed(stream);
    }
    const auto protocols = request[http::field::sec_websocket_protocol];
    const bool offered = offersSubprotocol(std::string_view(protocols.data(), protocols.size()));
    ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& answer) {
      if (offered) answer.set(http::field::sec_websocket_protocol, kSubprotocol);
    }));
    {
      // A request that is no upgrade gets Beast's answer (400 or 426) here.
      const deadlineGuard bound(self->ctx_, executor, self->requestTimeout_, drop);
      auto [ec] = co_await ws.async_accept(request, as_result);
      ok = !ec;
    }
    if (!ok) {
      stream->drop();
      co_return self->failed(stream);
    }
    stream->upgraded();
    if (!offered) {
      stream->sendClose(websocket::close_code::policy_error, kNoSubprotocol);
      co_return self->failed(stream);
    }
    asio::post(self->acceptor_.get_executor(), [self, stream] { self->deliver(stream); });
  }

  // From an upgrade's strand: its slot is free again.
  void failed(const std::shared_ptr<plainStream>&) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->released(); });
  }

  void deliver(StreamPtr stream) {
    if (closed_) {
      stream->close();
      return released();
    }
    ready_.push_back(std::move(stream));
    if (acceptWaiter_) std::exchange(acceptWaiter_, nullptr)->cancel();
  }

  void released() {
    --inProgress_;
    if (slotWaiter_) std::exchange(slotWaiter_, nullptr)->cancel();
  }

  void shut() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    inProgress_ -= ready_.size();
    for (auto& stream : ready_) stream->close();
    ready_.clear();
    if (acceptWaiter_) std::exchange(acceptWaiter_, nullptr)->cancel();
    if (slotWaiter_) std::exchange(slotWaiter_, nullptr)->cancel();
  }

  tcp::acceptor acceptor_;
  const std::string addr_;
  const std::shared_ptr<corbel::actor::Context> ctx_;
  const wsAcceptOptions options_;
  const std::chrono::nanoseconds requestTimeout_;
  const std::size_t headerLimit_;
  const std::size_t upgradeLimit_;
  // On the strand only.
  bool closed_ = false;
  std::size_t inProgress_ = 0;  // accepted, not yet taken by `accept` nor failed
  std::deque<StreamPtr> ready_;
  std::shared_ptr<asio::steady_timer> acceptWaiter_, slotWaiter_;
};

// --- dialling ------------------------------------------------------------------------------------

// What one dial sends and where.
struct wsTarget {
  std::string hostHeader;  // the host name written in the URI, bracketed if it has a colon
  std::string resource;    // the URI's path and query
  std::string serverName;  // for TLS: `sni=` or the URI's host name
  bool secure = false;
};

// The tunnel of an HTTP proxy to `destination` ("ip:port"), its CONNECT answered within
// kDialStepTimeout.
asio::awaitable<Result<tcp::socket>> connectThroughProxy(
    std::shared_ptr<corbel::actor::Context> ctx, httpProxy proxy, std::string destination,
    tcpDialer dialer) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<asio::ip::address> addresses;
  boost::system::error_code ec;
  if (auto literal = asio::ip::make_address(proxy.host, ec); !ec) {
    addresses.push_back(literal);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(executor);
    const cancelGuard guard(ctx, executor, [resolver] { resolver->cancel(); });
    auto [resolved, results] = co_await resolver->async_resolve(proxy.host, proxy.port, as_result);
    if (resolved) {
      co_return Failure::wrap(fmt::format("proxy {}: lookup {}", proxy.text, proxy.host),
                              failure(resolved));
    }
    for (const auto& r : results) addresses.push_back(r.endpoint().address());
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(proxy.port));
  std::optional<Failure> last;
  for (const auto& ip : addresses) {
    auto connecting = linkTCP::connect(ctx, tcpAddr{ip, port, {}}, dialer);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      last = Failure::wrap(fmt::format("proxy {}", proxy.text), connected.error());
      continue;
    }
    auto socket = std::make_shared<tcp::socket>(std::move(*connected));
    http::request<http::empty_body> request{http::verb::connect, destination, 11};
    request.set(http::field::host, destination);
    if (!proxy.authorization.empty()) {
      request.set(http::field::proxy_authorization, proxy.authorization);
    }
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kProxyHeaderLimit);
    parser.skip(true);  // the answer to CONNECT has no body: the tunnel follows
    boost::system::error_code failed;
    bool expired = false;
    {
      const deadlineGuard bound(ctx, executor, kDialStepTimeout, [socket] {
        boost::system::error_code ignored;
        socket->close(ignored);
      });
      auto [written, n] = co_await http::async_write(*socket, request, as_result);
      failed = written;
      if (!failed) {
        auto [read, m] = co_await http::async_read(*socket, buffer, parser, as_result);
        failed = read;
      }
      expired = bound.expired();
    }
    if (expired) {
      co_return Failure::text(
          fmt::format("proxy {}: no answer to CONNECT {} within 5s", proxy.text, destination));
    }
    if (failed) {
      co_return Failure::wrap(fmt::format("proxy {}: CONNECT {}", proxy.text, destination),
                              failure(failed));
    }
    const auto& answer = parser.get();
    if (answer.result() != http::status::ok) {
      co_return Failure::text(fmt::format("proxy {} refused CONNECT {}: {} {}", proxy.text,
                                          destination, answer.result_int(),
                                          std::string(answer.reason())));
    }
    if (buffer.size() != 0) {
      co_return Failure::text(
          fmt::format("proxy {}: data before the tunnel to {} opened", proxy.text, destination));
    }
    co_return std::move(*socket);
  }
  co_return std::move(*last);
}

// TLS (for wss) and the client side of the opening handshake, on the stream's strand.
template <typename Next>
asio::awaitable<Status> clientUpgrade(std::shared_ptr<corbel::actor::Context> ctx,
                                      std::shared_ptr<wsStream<Next>> stream, wsTarget target) {
  const auto executor = co_await asio::this_coro::executor;
  auto& ws = stream->ws();
  auto drop = [stream] { stream->drop(); };
  if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
    SSL* ssl = ws.next_layer().native_handle();
    linkTLS::configureClient(ssl, target.serverName, false);
    SSL_set_alpn_protos(ssl, kAlpn.data(), kAlpn.size());
    boost::system::error_code ec;
    bool expired = false;
    {
      const deadlineGuard bound(ctx, executor, kDialStepTimeout, drop);
      auto [shaken] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_result);
      ec = shaken;
      expired = bound.expired();
    }
    if (expired) co_return Failure::text("tls handshake: no answer within 5s");
    if (ec) co_return Failure::wrap("tls handshake", failure(ec));
  }
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(http::field::sec_websocket_protocol, kSubprotocol);
  }));
  websocket::response_type answer;
  boost::system::error_code ec;
  bool expired = false;
  {
    const deadlineGuard bound(ctx, executor, kDialStepTimeout, drop);
    auto [shaken] =
        co_await ws.async_handshake(answer, target.hostHeader, target.resource, as_result);
    ec = shaken;
    expired = bound.expired();
  }
  if (expired) co_return Failure::text("failed to WebSocket dial: no answer within 5s");
  if (ec == websocket::error::upgrade_declined) {
    co_return Failure::text(fmt::format(
        "failed to WebSocket dial: expected handshake response status code 101 but got {}",
        answer.result_int()));
  }
  if (ec) co_return Failure::wrap("failed to WebSocket dial", failure(ec));
  stream->upgraded();
  const auto chosen = answer[http::field::sec_websocket_protocol];
  if (std::string_view(chosen.data(), chosen.size()) != kSubprotocol) {
    stream->sendClose(websocket::close_code::policy_error,
                      "server must speak the 6007 subprotocol");
    co_return Failure::text(
        "failed to WebSocket dial: the server does not speak the 6007 "
        "subprotocol");
  }
  co_return Status{};
}

// One dial to `ip`:`port`: the connection (direct or through a proxy), then TLS for wss and the
// upgrade.
asio::awaitable<Result<StreamPtr>> dialOne(std::shared_ptr<corbel::actor::Context> ctx,
                                           asio::ip::address ip, std::uint16_t port,
                                           std::string hostname, std::string sintf,
                                           proxyEnvironment proxies, wsTarget target) {
  tcpAddr destination{ip, port, {}};
  auto dialer = linkTCP::dialerFor(destination, sintf);
  if (!dialer) co_return dialer.error();
  Result<tcp::socket> socket = Failure::text("not dialled");
  if (auto proxy = proxyFor(proxies, target.secure, hostname, ip.to_string(), port)) {
    if (!*proxy) co_return proxy->error();
    auto tunnelling = connectThroughProxy(ctx, **proxy, destination.String(), *dialer);
    socket = co_await std::move(tunnelling);
  } else {
    auto connecting = linkTCP::connect(ctx, destination, *dialer);
    socket = co_await std::move(connecting);
  }
  if (!socket) co_return socket.error();
  auto upgradeOn =
      [&]<typename Stream>(std::shared_ptr<Stream> stream) -> asio::awaitable<Result<StreamPtr>> {
    stream->bindContext(ctx);
    auto upgrading = asio::co_spawn(stream->executorStrand(), clientUpgrade(ctx, stream, target),
                                    asio::use_awaitable);
    auto upgraded = co_await std::move(upgrading);
    if (!upgraded) {
      stream->close();
      co_return upgraded.error();
    }
    co_return StreamPtr(stream);
  };
  if (target.secure) {
    auto stream = std::make_shared<tlsStream>(linkTCP::prepare(std::move(*socket)),
                                              *linkTLS::clientContext());
    auto upgrading = upgradeOn(stream);
    co_return co_await std::move(upgrading);
  }
  auto stream = std::make_shared<plainStream>(linkTCP::prepare(std::move(*socket)));
  auto upgrading = upgradeOn(stream);
  co_return co_await std::move(upgrading);
}

asio::awaitable<Result<StreamPtr>> dialWebSocket(links& owner,
                                                 std::shared_ptr<corbel::actor::Context> ctx,
                                                 URI uri, std::string sintf,
                                                 proxyEnvironment proxies, std::string sni) {
  wsTarget target;
  const std::string hostname = uri.Hostname();
  target.hostHeader = hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname;
  target.resource = uri.path.empty() ? "/" : uri.path;
  if (!uri.rawQuery.empty()) target.resource += "?" + uri.rawQuery;
  target.secure = uri.LowerScheme() == "wss";
  target.serverName = sni.empty() ? hostname : sni;
  // Named, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
  links::dialFunction dial = [ctx, sintf, proxies, target](
                                 std::string host, asio::ip::address ip,
                                 std::uint16_t port) -> asio::awaitable<Result<StreamPtr>> {
    auto dialling = dialOne(ctx, ip, port, std::move(host), sintf, proxies, target);
    co_return co_await std::move(dialling);
  };
  auto dialling = owner.findSuitableIP(std::move(uri), std::move(dial));
  co_return co_await std::move(dialling);
}

}  // namespace

// --- the transports ------------------------------------------------------------------------------

linkWebSocket::linkWebSocket(links& owner, bool secure)
    : links_(owner), secure_(secure), proxies_(proxyEnvironment::fromProcess()) {}

asio::awaitable<Result<StreamPtr>> linkWebSocket::dial(std::shared_ptr<corbel::actor::Context> ctx,
                                                       URI uri, linkInfo info,
                                                       linkOptions options) {
  // The server name is a TLS setting: a ws dial has none.
  auto dialling = dialWebSocket(links_, std::move(ctx), std::move(uri), info.sintf, proxies_,
                                secure_ ? options.tlsSNI : std::string());
  co_return co_await std::move(dialling);
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkWS::listen(
    std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string) {
  // No source-interface form: the listen address is the URI's authority as written.
  std::string addr;
  auto listening = linkTCP::listenSocket(uri, {}, addr);
  auto acceptor = co_await std::move(listening);
  if (!acceptor) co_return acceptor.error();
  auto listener =
      std::make_shared<wsListener>(std::move(*acceptor), std::move(addr), std::move(ctx),
                                   wsAcceptOptionsFrom(uri), links_.settings());
  listener->start();
  co_return std::shared_ptr<transportListener>(std::move(listener));
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkWSS::listen(
    std::shared_ptr<corbel::actor::Context>, URI, std::string) {
  co_return Failure::text(
      "WSS listener not supported, use WS listener behind reverse proxy instead");
}

}  // namespace ostrelld::core
