#include "src/core/link_unix.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>

#include "src/core/cancel_guard.hpp"
#include "src/core/socket_listener.hpp"
#include "src/core/socket_stream.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);

// An empty path is refused: binding it would pick an automatic abstract name.
Result<local::endpoint> socketAddress(const std::string& path) {
  if (path.empty()) return Failure::text("unix socket path is empty");
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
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

// True when `path` is a socket file that nothing accepts on any more, and it has been removed. The
// probe does not block: a listener with a full backlog refuses with EAGAIN, and counts as alive.
bool removeStale(const std::string& path, const local::endpoint& address) {
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return false;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const int connected = ::connect(probe, address.data(), static_cast<socklen_t>(address.size()));
  const int error = errno;
  ::close(probe);
  return connected != 0 && error == ECONNREFUSED && ::unlink(path.c_str()) == 0;
}

}  // namespace

StreamPtr linkUNIX::wrap(local::socket socket) {
  const int fd = socket.native_handle();
  struct stat self {};
  ::fstat(fd, &self);
  const auto unnamed = [&](pid_t pid) { return fmt::format("pid {} socket {}", pid, self.st_ino); };
  boost::system::error_code ec;
  std::string localName = socket.local_endpoint(ec).path();
  if (!printable(localName)) localName = unnamed(::getpid());
  std::string remoteName = socket.remote_endpoint(ec).path();
  if (!printable(remoteName)) {
    ucred peer{};
    socklen_t size = sizeof peer;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size);
    remoteName = unnamed(peer.pid);
  }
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
  if (ec == asio::error::address_in_use && removeStale(path, *address)) {
    acceptor.bind(*address, ec);
  }
  if (ec) co_return Failure::wrap(fmt::format("listen unix {}", path), systemError(ec));
  // The file this listener made, and only that one, is removed when it stops: another node may
  // have taken the path over since.
  struct stat made {};
  ::lstat(path.c_str(), &made);
  auto removeFile = [path, device = made.st_dev, inode = made.st_ino] {
    struct stat now {};
    if (inode != 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == device &&
        now.st_ino == inode) {
      ::unlink(path.c_str());
    }
  };
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    removeFile();
    co_return Failure::wrap(fmt::format("listen unix {}", path), systemError(ec));
  }
  co_return std::make_shared<socketListener<local>>(std::move(acceptor), path, wrap,
                                                    std::move(removeFile));
}

}  // namespace ostrelld::core
