/*
 * Tells local sockets and their files apart by inode number, and probes a socket file by
 * connecting to it. socketFileRemover must run once the file exists, as it records the file's
 * identity at that moment.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "src/core/unix_socket.hpp"

namespace ostrelld::core {

static_assert(sizeof(sockaddr_un::sun_path) == kUnixPathRoom);

std::string unnamedSocketName(boost::asio::local::stream_protocol::socket& socket, bool remote) {
  const int fd = socket.native_handle();
  struct stat self {};
  ::fstat(fd, &self);
  pid_t pid = ::getpid();
  if (remote) {
    ucred peer{};
    socklen_t size = sizeof peer;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size);
    // Only the process id is the peer's; the socket number stays this end's.
    pid = peer.pid;
  }
  return "pid " + std::to_string(pid) + " socket " + std::to_string(self.st_ino);
}

bool removeStaleSocketFile(const std::string& path,
                           const boost::asio::local::stream_protocol::endpoint& address) {
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return false;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const int connected = ::connect(probe, address.data(), static_cast<socklen_t>(address.size()));
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(probe);
  // Only a refused connection marks the file as dead; a full backlog gives EAGAIN instead, and the
  // file stays.
  return connected != 0 && error == ECONNREFUSED && ::unlink(path.c_str()) == 0;
}

std::function<void()> socketFileRemover(const std::string& path) {
  // Zeroed, so a failed lstat leaves inode 0 and the returned function does nothing.
  struct stat made {};
  ::lstat(path.c_str(), &made);
  return [path, device = made.st_dev, inode = made.st_ino] {
    struct stat now {};
    if (inode != 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == device &&
        now.st_ino == inode) {
      ::unlink(path.c_str());
    }
  };
}

}  // namespace ostrelld::core
