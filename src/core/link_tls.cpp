#include "src/core/link_tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>

#include "corbel/actor/strand_stream.hpp"
#include "src/core/cancel_guard.hpp"
#include "src/core/core.hpp"
#include "src/core/links.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
using tcp = asio::ip::tcp;
namespace ssl = asio::ssl;

namespace {

// ALPN wire form: a length byte, then the name.
constexpr std::array<unsigned char, 5> kAlpn{4, '6', '0', '0', '7'};

// The oldest queued error of the TLS library, or `fallback` when it queued none.
std::string libraryError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// One TLS stream over a TCP socket. Its handshake runs when the first read or write comes, and
// both wait for it: the TLS engine takes one read and one write at a time, but not beside a
// handshake.
class TlsStream final : public corbel::actor::StrandStream {
 public:
  TlsStream(tcpConn conn, std::shared_ptr<ssl::context> context,
            ssl::stream_base::handshake_type role)
      : StrandStream(std::move(conn.strand)),
        context_(std::move(context)),
        ssl_(std::move(conn.socket), *context_),
        role_(role),
        local_(std::move(conn.local)),
        remote_(std::move(conn.remote)) {}

  // For settings of the handshake (server name, ALPN), before the first read or write.
  SSL* native() { return ssl_.native_handle(); }

  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }

 private:
  enum class phase { idle, handshaking, open, failed };

  struct waitingRead {
    std::span<std::uint8_t> into;
    ReadDone done;
  };
  struct waitingWrite {
    std::span<const std::uint8_t> data;
    WriteDone done;
  };

  // A peer that ends its TCP stream without TLS's closing alert has still ended it in order for a
  // link: its framing is its own, so a cut record can only end the link early, never fake data.
  struct endAtTruncation {
    using executor_type = ReadDone::executor_type;
    using allocator_type = ReadDone::allocator_type;
    executor_type get_executor() const noexcept { return done.get_executor(); }
    allocator_type get_allocator() const noexcept { return done.get_allocator(); }
    void operator()(boost::system::error_code ec, std::size_t n) {
      if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
      done(ec, n);
    }
    ReadDone done;
  };

  void do_read_some(std::span<std::uint8_t> into, ReadDone done) override {
    if (phase_ != phase::open) return afterHandshake(read_, waitingRead{into, std::move(done)});
    ssl_.async_read_some(asio::buffer(into.data(), into.size()), endAtTruncation{std::move(done)});
  }

  void do_write_all(std::span<const std::uint8_t> data, WriteDone done) override {
    if (phase_ != phase::open) return afterHandshake(write_, waitingWrite{data, std::move(done)});
    asio::async_write(ssl_, asio::buffer(data.data(), data.size()), std::move(done));
  }

  // Holds `op` until the handshake ends, starting it if it has not started; fails it at once after
  // a failed handshake.
  template <typename Waiting>
  void afterHandshake(std::optional<Waiting>& slot, Waiting op) {
    if (phase_ == phase::failed) return op.done(failure_, 0);
    slot.emplace(std::move(op));
    if (phase_ == phase::handshaking) return;
    phase_ = phase::handshaking;
    auto self = std::static_pointer_cast<TlsStream>(shared_from_this());
    ssl_.async_handshake(role_, asio::bind_executor(strand(), [self](boost::system::error_code ec) {
                           self->handshaken(ec);
                         }));
  }

  // A pending handshake fails too, which fails whatever waits for it.
  void do_cancel() override {
    boost::system::error_code ignored;
    ssl_.lowest_layer().cancel(ignored);
  }

  // No closing alert: it could wait on a peer that reads nothing, and the link's own end needs
  // none.
  void do_close() override {
    boost::system::error_code ignored;
    ssl_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ssl_.lowest_layer().close(ignored);
  }

  // The operations that waited start now, or fail as the handshake did; a failed handshake fails
  // every later operation alike.
  void handshaken(boost::system::error_code ec) {
    phase_ = ec ? phase::failed : phase::open;
    failure_ = ec;
    if (auto w = std::exchange(write_, std::nullopt)) do_write_all(w->data, std::move(w->done));
    if (auto r = std::exchange(read_, std::nullopt)) do_read_some(r->into, std::move(r->done));
  }

  const std::shared_ptr<ssl::context> context_;
  ssl::stream<tcp::socket> ssl_;
  const ssl::stream_base::handshake_type role_;
  const std::string local_;
  const std::string remote_;
  // On the strand only.
  phase phase_ = phase::idle;
  boost::system::error_code failure_;
  std::optional<waitingRead> read_;
  std::optional<waitingWrite> write_;
};

}  // namespace

// Dialling: TLS 1.2 or 1.3, and no certificate is checked. Made on the first TLS dial, for every
// node of the process (it holds nothing of a node's own).
std::shared_ptr<ssl::context> linkTLS::clientContext() {
  static const auto context = [] {
    auto made = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = made->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return made;
  }();
  return context;
}

void linkTLS::configureClient(SSL* ssl, const std::string& serverName, bool offerAlpn) {
  boost::system::error_code notAnAddress;
  asio::ip::make_address(serverName, notAnAddress);
  // A name the TLS library refuses (too long, say) is simply not sent: nothing checks it here.
  if (!serverName.empty() && notAnAddress) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  if (offerAlpn) SSL_set_alpn_protos(ssl, kAlpn.data(), kAlpn.size());
}

namespace {

// Runs a dialled stream's TLS handshake now, within `timeout` or until `ctx` ends. An empty write
// completes once the handshake has.
asio::awaitable<Status> clientHandshake(std::shared_ptr<corbel::actor::Context> ctx, StreamPtr conn,
                                        std::chrono::nanoseconds timeout) {
  if (auto set = conn->set_deadline(std::chrono::steady_clock::now() + timeout); !set) {
    co_return set;
  }
  Status written;
  {
    const cancelGuard guard(ctx, conn->executor(), [conn] { conn->cancel(); });
    if (ctx->cancelled()) {
      co_return Failure::system(std::make_error_code(std::errc::operation_canceled));
    }
    auto writing = conn->write_all({});
    written = co_await std::move(writing);
  }
  if (!written) co_return written;
  co_return conn->set_deadline(std::nullopt);
}

}  // namespace

StreamPtr linkTLS::wrapClient(tcp::socket socket, std::string serverName, bool offerAlpn) {
  auto conn = std::make_shared<TlsStream>(linkTCP::prepare(std::move(socket)), clientContext(),
                                          ssl::stream_base::client);
  configureClient(conn->native(), serverName, offerAlpn);
  return conn;
}

Result<std::shared_ptr<ssl::context>> linkTLS::serverContext() {
  std::lock_guard lock(mu_);
  if (server_) return server_;
  if (config_ == nullptr || config_->certificate.empty()) {
    return Failure::text("tls: the node has no certificate");
  }
  auto made = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = made->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // No peer ever resumes a session: tickets would only cost every handshake a write.
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(config_->certificate.size()),
                                   config_->certificate.data()) != 1) {
    return Failure::text("tls: certificate: " + libraryError("not usable"));
  }
  // The first half of the private key is the Ed25519 seed.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, config_->privateKey.data(), config_->privateKey.size() / 2);
  const bool used = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                    SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!used) return Failure::text("tls: private key: " + libraryError("not usable"));
  server_ = std::move(made);
  return server_;
}

asio::awaitable<Result<StreamPtr>> linkTLS::dial(std::shared_ptr<corbel::actor::Context> ctx,
                                                 URI uri, linkInfo info, linkOptions options) {
  // Named, not temporaries inside co_await: g++ 12 destroys such temporaries twice.
  // The TLS handshake gets as long as the link handshake that follows it.
  links::dialFunction dialOne = [ctx, sintf = info.sintf, sni = options.tlsSNI,
                                 timeout = links_.settings().handshakeTimeout](
                                    std::string host, asio::ip::address ip,
                                    std::uint16_t port) -> asio::awaitable<Result<StreamPtr>> {
    auto connecting = linkTCP::dialAddress(ctx, ip, port, sintf);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return socket.error();
    auto conn = wrapClient(std::move(*socket), sni.empty() ? host : sni, true);
    auto handshaking = clientHandshake(ctx, conn, timeout);
    if (auto done = co_await std::move(handshaking); !done) {
      conn->close();
      co_return Failure::wrap("tls handshake", done.error());
    }
    co_return conn;
  };
  auto dialling = links_.findSuitableIP(std::move(uri), std::move(dialOne));
  co_return co_await std::move(dialling);
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkTLS::listen(
    std::shared_ptr<corbel::actor::Context>, URI uri, std::string sintf) {
  auto context = serverContext();
  if (!context) co_return context.error();
  auto listening = linkTCP::listenWith(
      std::move(uri), std::move(sintf), [context = *context](tcp::socket socket) -> StreamPtr {
        return std::make_shared<TlsStream>(linkTCP::prepare(std::move(socket)), context,
                                           ssl::stream_base::server);
      });
  co_return co_await std::move(listening);
}

}  // namespace ostrelld::core
