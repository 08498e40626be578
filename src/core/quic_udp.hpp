// A UDP socket for QUIC: batched receives handed to a callback one datagram at a time, and batched
// sends, with the kernel's segmentation offload where it has one. Everything runs on the socket's
// strand, which is also the strand of every connection that uses the socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "corbel/types/error.hpp"

namespace ostrelld::core {

// "host:port", or "[host]:port" for IPv6, as the links print addresses.
std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint);

// The endpoint a system address of `length` bytes names; none when it is empty or too long.
std::optional<boost::asio::ip::udp::endpoint> endpointFrom(const void* address, std::size_t length);

// The system's part (quic_udp_<system>.cpp): options for a freshly opened socket.
void tuneQuicSocket(boost::asio::ip::udp::socket& socket);
// The system's part: a socket bound to every address of the host learns, of each datagram, the
// address it was sent to.
void reportQuicDestinations(boost::asio::ip::udp::socket& socket,
                            const boost::asio::ip::udp& protocol);

class quicSocket : public std::enable_shared_from_this<quicSocket> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using udp = boost::asio::ip::udp;

  using address = boost::asio::ip::address;

  struct Handlers {
    // One datagram, its sender, and on a socket bound to every address, the address it was sent
    // to (else unspecified); the bytes live until the call returns.
    std::function<void(std::span<const std::uint8_t>, const udp::endpoint& from, const address& to)>
        datagram;
    // After each batch of datagrams: time to answer them.
    std::function<void()> batchEnd;
  };

  // A socket bound to `local` (a listener's), or connected to `remote` (a dial's).
  static corbel::types::Result<std::shared_ptr<quicSocket>> bind(Strand strand,
                                                                 const udp::endpoint& local);
  static corbel::types::Result<std::shared_ptr<quicSocket>> connect(Strand strand,
                                                                    const udp::endpoint& remote);

  // On the strand: receive until `close`.
  void start(Handlers handlers);
  // On the strand: stops receiving, drops the handlers and closes the socket.
  void close();

  // On the strand: sends the packets laid one after another in `data`, with the sizes in `sizes`,
  // to `to` (ignored on a connected socket), from `source` when it is specified: on a socket bound
  // to every address, replies leave from the address their peer sent to, or a peer that sent to
  // another address of a multi-homed host would not know them. Returns how many went out: fewer
  // when the socket's buffer is full (then `whenWritable`) or the socket failed.
  std::size_t send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                   std::span<const std::size_t> sizes, const address& source = {});
  // On the strand: runs `ready` once the socket takes more (or has closed).
  void whenWritable(std::function<void()> ready);

  const Strand& strand() const { return strand_; }
  const udp::endpoint& local() const { return local_; }
  // Where a datagram sent to `to` (as the datagram handler gives it) arrived: the socket's own
  // address when `to` is unspecified.
  udp::endpoint localFor(const address& to) const {
    return to.is_unspecified() ? local_ : udp::endpoint(to, local_.port());
  }

 private:
  quicSocket(Strand strand, udp::socket socket);
  // The system's part (quic_udp_<system>.cpp), with drain and send: the receive buffer's size.
  static const std::size_t kReceiveBytes;
  void waitReadable();
  void drain();

  Strand strand_;
  udp::socket socket_;
  udp::endpoint local_;
  Handlers handlers_;
  bool connected_ = false;
  bool gso_ = true;  // until the kernel refuses it
  // Left uninitialised: pages of it that no datagram reaches stay out of the resident set.
  std::unique_ptr<std::uint8_t[]> rx_;
};

}  // namespace ostrelld::core
