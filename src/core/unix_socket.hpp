// What the UNIX transport needs of the system beyond Asio's local sockets: a name for an end that
// has no path, and the life of the socket file. unix_socket_<system>.cpp implements it.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <string>

namespace ostrelld::core {

// The room for a path in a socket address, terminating zero included (the same on both systems).
inline constexpr std::size_t kUnixPathRoom = 108;

// "pid <process on that end> socket <number of this socket>", for the local (`remote` false) or
// the far end of a connected socket. The number tells this socket apart from the other open ones.
std::string unnamedSocketName(boost::asio::local::stream_protocol::socket& socket, bool remote);

// True when `path` is a socket file that nothing accepts on any more, and it has been removed. The
// probe does not block: a listener with a full backlog counts as alive.
bool removeStaleSocketFile(const std::string& path,
                           const boost::asio::local::stream_protocol::endpoint& address);

// Notes which file is at `path` now; the returned function removes that file, and only that one
// (another node may have taken the path over since).
std::function<void()> socketFileRemover(const std::string& path);

}  // namespace ostrelld::core
