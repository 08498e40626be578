// The parts of the QUIC socket that every system shares; the batched receive and send, and the
// socket's tuning, live in quic_udp_<system>.cpp.
#include "src/core/quic_udp.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "src/core/link_protocol.hpp"
#include "src/core/uri.hpp"

namespace ostrelld::core {

using corbel::types::Result;

namespace {

Result<quicSocket::udp::socket> openSocket(const quicSocket::Strand& strand,
                                           const quicSocket::udp::endpoint& peer) {
  quicSocket::udp::socket socket(strand);
  boost::system::error_code ec;
  socket.open(peer.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return systemError(ec);
  tuneQuicSocket(socket);
  return socket;
}

}  // namespace

std::string endpointText(const quicSocket::udp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
}

std::optional<quicSocket::udp::endpoint> endpointFrom(const void* address, std::size_t length) {
  quicSocket::udp::endpoint endpoint;
  // Checked before the copy, which could otherwise write past the endpoint's storage; resize
  // afterwards records the length actually used.
  if (length == 0 || length > endpoint.capacity()) return std::nullopt;
  std::memcpy(endpoint.data(), address, length);
  endpoint.resize(length);
  return endpoint;
}

quicSocket::quicSocket(Strand strand, udp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)), rx_(new std::uint8_t[kReceiveBytes]) {
  boost::system::error_code ignored;
  // Read back from the system, so a bind to port 0 shows the port it was given; a failure leaves a
  // default endpoint.
  local_ = socket_.local_endpoint(ignored);
}

Result<std::shared_ptr<quicSocket>> quicSocket::bind(Strand strand, const udp::endpoint& local) {
  auto socket = openSocket(strand, local);
  if (!socket) return socket.error();
  boost::system::error_code ec;
  socket->bind(local, ec);
  if (ec) return systemError(ec);
  // A socket bound to one address needs no report, as localFor falls back to local_. Bound to all,
  // it can learn the arrival address only from each datagram.
  if (local.address().is_unspecified()) reportQuicDestinations(*socket, local.protocol());
  return std::shared_ptr<quicSocket>(new quicSocket(std::move(strand), std::move(*socket)));
}

Result<std::shared_ptr<quicSocket>> quicSocket::connect(Strand strand,
                                                        const udp::endpoint& remote) {
  auto socket = openSocket(strand, remote);
  if (!socket) return socket.error();
  boost::system::error_code ec;
  socket->connect(remote, ec);
  if (ec) return systemError(ec);
  auto made = std::shared_ptr<quicSocket>(new quicSocket(std::move(strand), std::move(*socket)));
  // send reads this and leaves destination and source out of its messages, since connect has
  // already fixed both in the kernel.
  made->connected_ = true;
  return made;
}

void quicSocket::start(Handlers handlers) {
  // Set before the first wait, as drain calls them without checking.
  handlers_ = std::move(handlers);
  waitReadable();
}

// The handlers may be running right now (a packet that ended the last connection): they are let go
// of in a later turn.
void quicSocket::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  boost::asio::post(strand_, [self = shared_from_this()] { self->handlers_ = {}; });
}

// One wait covers one readiness: drain reads what is there and arms the next wait itself once
// nothing more comes. An error, such as the cancellation by close, ends the chain. The handler's
// reference keeps the socket alive while it waits.
void quicSocket::waitReadable() {
  socket_.async_wait(udp::socket::wait_read,
                     boost::asio::bind_executor(
                         strand_, [self = shared_from_this()](boost::system::error_code ec) {
                           if (!ec) self->drain();
                         }));
}

void quicSocket::whenWritable(std::function<void()> ready) {
  // The error code is not looked at: ready also runs when close cancels the wait, so a sender
  // waiting for room is not left hanging.
  socket_.async_wait(
      udp::socket::wait_write,
      boost::asio::bind_executor(strand_, [self = shared_from_this(), ready = std::move(ready)](
                                              boost::system::error_code) { ready(); }));
}

}  // namespace ostrelld::core
