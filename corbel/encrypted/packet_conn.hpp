// The session layer's datagram socket: the routing connection's interface (addresses are peers'
// Ed25519 keys, the same errors), with every datagram inside an end-to-end session. It creates and
// wraps its own routing connection, and adds the session manager and the network manager.
//
// Blocking forms are for threads outside the loop; the asynchronous forms serve the loop. A
// blocking write hands the datagrams to the session manager and waits only while the manager is
// several writes behind; whether they are sent at once, held for a handshake, or dropped later is
// not reported.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "corbel/encrypted/config.hpp"
#include "corbel/encrypted/crypto.hpp"
#include "corbel/encrypted/net_manager.hpp"
#include "corbel/encrypted/session_manager.hpp"
#include "corbel/network/packet_conn.hpp"

namespace corbel::encrypted {

namespace asio = boost::asio;

class PacketConn : public std::enable_shared_from_this<PacketConn> {
  // First: the members below are built on it.
  std::shared_ptr<network::PacketConn> routing_;

 public:
  using TimePoint = network::PacketConn::TimePoint;
  using readResult = network::PacketConn::readResult;
  using readHandler = network::PacketConn::readHandler;

  // `secret`: the 64-byte private key. An empty `password` leaves signatures without a group
  // secret. An error of the routing connection's creation is returned as it is.
  static types::Result<std::shared_ptr<PacketConn>> NewPacketConnWithPassword(
      asio::io_context& io, std::span<const std::uint8_t> secret,
      std::span<const std::uint8_t> password, const std::vector<network::Option>& options = {},
      const sessionConfig& config = {});

  PacketConn(std::shared_ptr<network::PacketConn> routing, std::span<const std::uint8_t> secret,
             std::span<const std::uint8_t> password, const sessionConfig& config);
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // One datagram into `buffer` (the rest of a longer one is lost).
  types::Result<readResult> ReadFrom(std::span<std::uint8_t> buffer);
  void asyncReadFrom(std::span<std::uint8_t> buffer, readHandler done);
  // Fills `into` from the front with at least one datagram, swapping payload buffers.
  types::Result<std::size_t> ReadBatch(std::span<datagram> into) { return network.readBatch(into); }
  void asyncReadBatch(std::span<datagram> into, batchHandler done) {
    network.asyncReadBatch(into, std::move(done));
  }

  // ErrClosed once the reading side has seen the close, ErrBadAddress for an address that is not
  // 32 bytes, ErrOversizedMessage for a payload longer than MTU().
  types::Result<std::size_t> WriteTo(std::span<const std::uint8_t> payload,
                                     std::span<const std::uint8_t> address);
  // Takes the payload's buffer (on success only); headroom (network::kPacketHeadroom) lets the
  // session's header and the routing frame go in front of it without a copy.
  types::Result<std::size_t> WriteTo(types::PacketBuffer&& payload,
                                     std::span<const std::uint8_t> address);
  // Takes each payload that fits (leaving it empty) and returns how many it took; one longer than
  // MTU() stays with the caller. The blocking form waits only while the manager is behind; the
  // asynchronous one, for a caller on the loop, delivers with back-pressure on the caller's actor
  // `from`.
  types::Result<std::size_t> WriteBatch(std::span<datagram> batch);
  types::Result<std::size_t> asyncWriteBatch(actor::Actor& from, std::span<datagram> batch);

  // The largest payload a write accepts: the routing MTU less the session's overhead.
  std::uint64_t MTU() const;

  // The routing connection's.
  types::Status Close() { return routing_->Close(); }
  bool IsClosed() const { return routing_->IsClosed(); }
  types::Addr LocalAddr() const { return routing_->LocalAddr(); }
  void SetDeadline(std::optional<TimePoint> t) { routing_->SetReadDeadline(t); }
  void SetReadDeadline(std::optional<TimePoint> t) { routing_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<TimePoint>) {}
  types::Status HandleConn(std::span<const std::uint8_t> key, std::shared_ptr<actor::Stream> conn,
                           std::uint8_t prio) {
    return routing_->HandleConn(key, std::move(conn), prio);
  }
  void SendLookup(std::span<const std::uint8_t> key) { routing_->SendLookup(key); }
  network::PacketConn& routing() { return *routing_; }
  asio::io_context& io() { return routing_->core().io; }

  // Encrypt `init` as an init or ack to `to` and send it; nothing is sent on failure. From any
  // actor: they read only what never changes.
  void sendInit(const edPub& to, const sessionInit& init);
  void sendAck(const edPub& to, const sessionInit& init);

  const edPriv secretEd;
  const boxPriv secretBox;
  const groupAuth group;
  const sessionConfig config;

  // Handshake work, for tools and tests: relaxed counts, written from any actor.
  struct sessionCounters {
    std::atomic<std::uint64_t> sessionsOpened{0};
    std::atomic<std::uint64_t> initsSent{0};
    std::atomic<std::uint64_t> acksSent{0};
  };
  sessionCounters counters;

  sessionManager sessions;
  netManager network;

 private:
  // The checks of every write form; the datagram count on success.
  types::Status checkWrite(std::size_t size, std::span<const std::uint8_t> address) const;
  void send(sessionType type, const edPub& to, const sessionInit& init);
  // Records for the manager from the writable datagrams of `batch`.
  network::trafficBatch take(std::span<datagram> batch) const;
  // The blocking writes' delivery to the manager, from a thread outside the loop.
  void handOver(network::trafficBatch records);
};

}  // namespace corbel::encrypted
