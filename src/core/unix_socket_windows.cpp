// AF_UNIX on Windows 10 and later: the socket file is a reparse point, the peer's process comes
// from an ioctl, and a file's identity is its volume and index.
#include <winsock2.h>
// (kept apart, so that sorting leaves the order)
#include <afunix.h>
#include <windows.h>

#include "src/core/unix_socket.hpp"

namespace ostrelld::core {

namespace {

static_assert(sizeof(sockaddr_un::sun_path) == kUnixPathRoom);

struct fileIdentity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool known = false;
  bool operator==(const fileIdentity&) const = default;
};

// The link itself, not what a reparse point leads to.
fileIdentity identityOf(const std::string& path) {
  const HANDLE file = CreateFileA(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!read) return {};
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
}

}  // namespace

std::string unnamedSocketName(boost::asio::local::stream_protocol::socket& socket, bool remote) {
  const SOCKET handle = socket.native_handle();
  ULONG pid = GetCurrentProcessId();
  if (remote) {
    DWORD returned = 0;
    ULONG peer = 0;
    if (WSAIoctl(handle, SIO_AF_UNIX_GETPEERPID, nullptr, 0, &peer, sizeof peer, &returned, nullptr,
                 nullptr) == 0) {
      pid = peer;
    }
  }
  // A handle's value is unique among the process's open sockets, as an inode is on Linux.
  return "pid " + std::to_string(pid) + " socket " + std::to_string(handle);
}

bool removeStaleSocketFile(const std::string& path,
                           const boost::asio::local::stream_protocol::endpoint& address) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  const SOCKET probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (probe == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  ioctlsocket(probe, FIONBIO, &nonBlocking);
  const int connected = ::connect(probe, address.data(), static_cast<int>(address.size()));
  const int error = WSAGetLastError();
  closesocket(probe);
  return connected != 0 && error == WSAECONNREFUSED && DeleteFileA(path.c_str()) != 0;
}

std::function<void()> socketFileRemover(const std::string& path) {
  return [path, made = identityOf(path)] {
    if (made.known && identityOf(path) == made) DeleteFileA(path.c_str());
  };
}

}  // namespace ostrelld::core
