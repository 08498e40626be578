#include "src/core/link_unix.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "src/core/cancel_guard.hpp"
#include "src/core/socket_listener.hpp"
#include "src/core/socket_stream.hpp"
#include "src/core/unix_socket.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);

// An empty path is refused: binding it would pick an automatic abstract name.
Result<local::endpoint> socketAddress(const std::string& path) {
  if (path.empty()) return Failure::text("unix socket path is empty");
  if (path.size() >= kUnixPathRoom) {
    return Failure::text(fmt::format("unix socket path {:?} is too long", path));
  }
  return local::endpoint(path);
}

// A peer chooses its socket's name: one with control characters (an abstract name starts with a
// NUL) is not put in a log line.
bool printable(const std::string& name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

}  // namespace

StreamPtr linkUNIX::wrap(local::socket socket) {
  boost::system::error_code ec;
  std::string localName = socket.local_endpoint(ec).path();
  if (!printable(localName)) localName = unnamedSocketName(socket, false);
  std::string remoteName = socket.remote_endpoint(ec).path();
  if (!printable(remoteName)) remoteName = unnamedSocketName(socket, true);
  auto& io = static_cast<asio::io_context&>(socket.get_executor().context());
  return std::make_shared<SocketStream<local>>(asio::make_strand(io), std::move(socket),
                                               std::move(localName), std::move(remoteName));
}

asio::awaitable<Result<StreamPtr>> linkUNIX::dial(std::shared_ptr<corbel::actor::Context> ctx,
                                                  URI uri, linkInfo, linkOptions) {
  const auto address = socketAddress(uri.path);
  if (!address) co_return address.error();
  const auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<local::socket>(executor);
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto connecting = connectWithin(std::move(ctx), socket, *address, kConnectTimeout);
  const auto ec = co_await std::move(connecting);
  if (ec) co_return Failure::wrap(fmt::format("dial unix {}", uri.path), systemError(ec));
  co_return wrap(std::move(*socket));
}

asio::awaitable<Result<std::shared_ptr<transportListener>>> linkUNIX::listen(
    std::shared_ptr<corbel::actor::Context>, URI uri, std::string) {
  const std::string path = uri.path;
  const auto address = socketAddress(path);
  if (!address) co_return address.error();
  const auto executor = co_await asio::this_coro::executor;
  local::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(*address, ec);
  if (ec == asio::error::address_in_use && removeStaleSocketFile(path, *address)) {
    acceptor.bind(*address, ec);
  }
  if (ec) co_return Failure::wrap(fmt::format("listen unix {}", path), systemError(ec));
  // The file this listener made, and only that one, is removed when it stops: another node may
  // have taken the path over since.
  auto removeFile = socketFileRemover(path);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    removeFile();
    co_return Failure::wrap(fmt::format("listen unix {}", path), systemError(ec));
  }
  co_return std::make_shared<socketListener<local>>(std::move(acceptor), path, wrap,
                                                    std::move(removeFile));
}

}  // namespace ostrelld::core
