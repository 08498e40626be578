// The routing layer's public face: a datagram socket whose addresses are Ed25519 public keys.
// Its user hands it authenticated links to neighbours (HandleConn), writes datagrams to keys and
// reads the datagrams addressed to this node.
//
// Blocking forms (ReadFrom, Close, HandleConn) are for threads outside the loop; the asynchronous
// forms are for the loop: asyncReadFrom completes a callback, asyncHandleConn and asyncClose are
// coroutines. WriteTo never waits and serves both.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/actor_timer.hpp"
#include "corbel/actor/stream.hpp"
#include "corbel/network/config.hpp"
#include "corbel/network/core.hpp"
#include "corbel/network/packet_queue.hpp"
#include "corbel/network/read_slot.hpp"
#include "corbel/network/traffic.hpp"
#include "corbel/types/addr.hpp"

namespace corbel::network {

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  using readResult = detail::readResult;
  using readHandler = detail::readHandler;
  using datagram = detail::datagram;
  using batchHandler = detail::batchHandler;

  // `secret`: the 64-byte private key (seed, then public key). ErrBadKey when its public half is
  // not a valid key; nothing is started then.
  static types::Result<std::shared_ptr<PacketConn>> NewPacketConn(
      asio::io_context& io, std::span<const std::uint8_t> secret,
      const std::vector<Option>& options = {});

  explicit PacketConn(std::shared_ptr<network::core> c);
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // Reads one datagram into `buffer` (the rest of a longer one is lost). ErrTimeout when the read
  // deadline passes, ErrClosed when or after the connection closes. `buffer` must stay valid
  // until `done` runs, from the loop and never inside this call. A pending read keeps the
  // connection alive until it ends.
  void asyncReadFrom(std::span<std::uint8_t> buffer, readHandler done);
  types::Result<readResult> ReadFrom(std::span<std::uint8_t> buffer);

  // Never waits for the network; nothing confirms delivery. `address` must be 32 bytes. The
  // datagram is copied into a pooled buffer.
  types::Result<std::size_t> WriteTo(std::span<const std::uint8_t> datagram,
                                     std::span<const std::uint8_t> address);
  // Takes the datagram's buffer instead (on success only); headroom in front of the datagram
  // (kPacketHeadroom from allocPacket) lets a long frame be built around it without a copy.
  types::Result<std::size_t> WriteTo(types::PacketBuffer&& datagram,
                                     std::span<const std::uint8_t> address);

  // The batch forms move many datagrams per call, and payload buffers change hands instead of
  // being copied. WriteBatch takes each payload (leaving it empty) and returns how many it took;
  // a datagram longer than MTU() is left with the caller. The reads fill `into` from the front
  // with at least one datagram and return how many, swapping buffers: the caller's old ones go
  // back to the pool.
  types::Result<std::size_t> WriteBatch(std::span<datagram> batch);
  // Sends records that carry their destination and payload (the layer above builds its messages
  // in them); one longer than MTU() is dropped and counted. Returns how many were sent.
  types::Result<std::size_t> WriteTraffic(trafficBatch batch);
  void asyncReadBatch(std::span<datagram> into, batchHandler done);
  types::Result<std::size_t> ReadBatch(std::span<datagram> into);

  // Closes every link and stops the router; a second call returns ErrClosed.
  types::Status Close();
  asio::awaitable<types::Status> asyncClose();
  bool IsClosed() const;

  types::Addr LocalAddr() const { return types::Addr(core_->crypto.publicKey); }
  // The largest datagram WriteTo accepts.
  std::uint64_t MTU() const;

  // Both set the read deadline; no value clears it. Writes never wait, so there is no write
  // deadline.
  void SetDeadline(std::optional<TimePoint> t) { SetReadDeadline(t); }
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint>) {}

  // Runs an authenticated link to the neighbour `key` until it ends; `conn` is closed on return.
  asio::awaitable<types::Status> asyncHandleConn(std::span<const std::uint8_t> key,
                                                 std::shared_ptr<actor::Stream> conn,
                                                 std::uint8_t prio);
  types::Status HandleConn(std::span<const std::uint8_t> key, std::shared_ptr<actor::Stream> conn,
                           std::uint8_t prio);

  // Starts a lookup for a (possibly partial) key without sending it anything.
  void SendLookup(std::span<const std::uint8_t> key);

  // From the router: a traffic record addressed to this node.
  void handleTraffic(actor::Actor& from, trafficBatch batch);

  // Why packets were lost, counted since the start.
  const dropCounters& Drops() const { return core_->drops; }

  network::core& core() { return *core_; }
  actor::Actor actor;

 private:
  void _handleTraffic(trafficHandle tr);
  // The checks of both WriteTo forms, and a record addressed to `address`.
  types::Result<trafficHandle> newTraffic(std::size_t size, std::span<const std::uint8_t> address);
  void send(trafficHandle tr);
  void _doPop(const detail::readTicket& ticket, std::size_t wanted);
  void startRead(const detail::readTicket& ticket, std::size_t wanted);
  types::Result<readResult> finishRead(const detail::readTicket& ticket,
                                       std::span<std::uint8_t> buffer);
  types::Result<std::size_t> finishBatch(const detail::readTicket& ticket,
                                         std::span<datagram> into);
  // False when the connection was closed already.
  bool markClosed();
  void _armDeadline(std::uint64_t generation, std::optional<TimePoint> t);
  void _deadlinePassed();

  std::shared_ptr<network::core> core_;
  // Owned by the actor: undelivered datagrams, and the reads waiting for one.
  packetQueue recvq_;
  std::vector<detail::readTicket> waiting_;
  std::unique_ptr<detail::readSlotPool> slots_;

  std::mutex deadlineMutex_;
  std::shared_ptr<detail::signal> deadlineCancel_;  // set when the read deadline passes
  std::uint64_t deadlineGeneration_ = 0;            // one per SetReadDeadline call
  // Owned by the actor: the timer of the latest deadline, and which call armed it.
  std::optional<actor::ActorTimer<PacketConn>> deadlineTimer_;
  std::uint64_t armedGeneration_ = 0;

  std::mutex closeMutex_;
  std::shared_ptr<detail::signal> closed_;
};

}  // namespace corbel::network
