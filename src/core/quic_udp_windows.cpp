// Windows has no recvmmsg or sendmmsg: datagrams go one call each, as many per turn as are ready.
#include <winsock2.h>
// (kept apart, so that sorting leaves the order)
#include <mswsock.h>

#include <boost/asio/defer.hpp>

#include "src/core/quic_udp.hpp"

namespace ostrelld::core {

namespace {

// A QUIC datagram larger than this is cut, and dropped.
constexpr std::size_t kSlotSize = 2048;
// Datagrams received before the strand gets a turn for other work.
constexpr int kDatagramsPerTurn = 256;
// Socket buffers: a burst of a fast link must not overflow them before the loop reads.
constexpr int kBufferBytes = 4 << 20;

// Whether a failed receive or send leaves the socket usable: a full buffer, a cut datagram, or an
// ICMP message about an earlier datagram.
bool passing(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::message_size ||
         ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::connection_refused ||
         ec == boost::asio::error::network_unreachable ||
         ec == boost::asio::error::host_unreachable;
}

}  // namespace

void tuneQuicSocket(boost::asio::ip::udp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::receive_buffer_size(kBufferBytes), ignored);
  socket.set_option(boost::asio::socket_base::send_buffer_size(kBufferBytes), ignored);
  // Otherwise a datagram to a closed port makes a later receive fail with "connection reset".
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
           nullptr, nullptr);
}

// Not here yet: replies leave from the address the system's routing picks, which is the one a peer
// sent to unless the host has several on the way back.
void reportQuicDestinations(boost::asio::ip::udp::socket&, const boost::asio::ip::udp&) {}

const std::size_t quicSocket::kReceiveBytes = kSlotSize;

void quicSocket::drain() {
  udp::endpoint from;
  for (int i = 0; i < kDatagramsPerTurn; ++i) {
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    const std::size_t n =
        socket_.receive_from(boost::asio::buffer(rx_.get(), kReceiveBytes), from, 0, ec);
    // Nothing more, or a failure of the socket itself: the socket keeps serving its links while
    // it is open, so wait for the next datagram.
    if (ec == boost::asio::error::would_block || (ec && !passing(ec))) {
      if (i > 0 && socket_.is_open()) handlers_.batchEnd();
      return waitReadable();
    }
    // ngtcp2 asserts on an empty datagram: no QUIC packet is empty.
    if (ec || n == 0) continue;
    handlers_.datagram({rx_.get(), n}, from, {});
  }
  if (socket_.is_open()) handlers_.batchEnd();
  // The rest after other work has had its turn: on this thread, since waking another for it would
  // only move the socket to another CPU.
  boost::asio::defer(strand_, [self = shared_from_this()] { self->drain(); });
}

std::size_t quicSocket::send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                             std::span<const std::size_t> sizes, const address&) {
  std::size_t sent = 0, offset = 0;
  for (; sent < sizes.size() && socket_.is_open(); ++sent) {
    const auto packet = boost::asio::buffer(data.data() + offset, sizes[sent]);
    boost::system::error_code ec;
    if (connected_) {
      socket_.send(packet, 0, ec);
    } else {
      socket_.send_to(packet, to, 0, ec);
    }
    if (ec == boost::asio::error::would_block) return sent;
    // Any other failure loses this datagram, as a network would lose it.
    offset += sizes[sent];
  }
  return socket_.is_open() ? sent : sizes.size();
}

}  // namespace ostrelld::core
