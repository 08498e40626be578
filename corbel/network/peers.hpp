// Peer links: the table of linked neighbours, and per link the reading loop, a buffered writer fed
// by a small queue, and a watchdog for keep-alives and the read time-out.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/bound.hpp"
#include "corbel/actor/stream.hpp"
#include "corbel/network/core.hpp"
#include "corbel/network/packet_queue.hpp"
#include "corbel/network/peer_watchdog.hpp"
#include "corbel/network/router_messages.hpp"
#include "corbel/network/traffic.hpp"

namespace corbel::network {

class peer;
class bloom;

// The only user of the link's write side, and the keeper of its queue. Queued messages are
// encoded as soon as the writer has room for them; they wait in the queue only while the
// buffers are full. Frames wait in order in a short list of pooled buffers: small frames share a
// buffer that is written once it holds kBufferSize bytes or the queue has drained; a frame of
// kBufferSize bytes or more is written from its own buffer, uncopied. One write is in flight at a
// time. A busy link writes fewer, larger chunks: each shared buffer that fills before the queue
// drains lets the next one hold twice as much, up to kBusySize bytes, and a drained queue brings
// the limit back to kBufferSize. Runs in its own actor.
class peerWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::size_t kBusySize = 64 << 10;

  explicit peerWriter(peer& p);
  // What is still queued is lost with the link.
  ~peerWriter();
  actor::Actor actor;

  // Writes one encoded frame (from the pool; returned to it), then runs `done` on the link's actor.
  void sendFrame(Bytes frame, wirePacketType type, actor::Task done = {});
  // Encodes a message at once when nothing waits ahead of it and the buffers have room, and
  // queues it otherwise; once a delivery's messages are in, `serve` takes the queued ones out.
  void queuePacket(pqHandle packet);
  // Encodes queued messages until the buffers are full; flushes once the queue has drained and
  // nothing more was delivered.
  void serve();
  // Writes a frame that stays the caller's (copied into the waiting buffers).
  void writeCopy(std::span<const std::uint8_t> frame, wirePacketType type);

 private:
  // Encodes a queued message, of frame length `length`, straight into the waiting buffers; a long
  // one that can build its frame in place is written from its own buffer.
  void sendPacket(pqHandle packet, std::uint64_t length);
  void encodeQueued(pqHandle packet);
  void _write(std::span<const std::uint8_t> frame, wirePacketType type);
  void flush();
  // Frames this long or longer travel in their own buffer.
  static bool ownsBuffer(std::uint64_t length) { return length + kWireMaxUintSize >= kBufferSize; }
  void queueOwned(types::PacketBuffer frame, wirePacketType type);
  Bytes& openTail();
  void appended(std::size_t n, wirePacketType type);
  void afterFrame(wirePacketType type);
  // The first waiting buffer takes no more frames.
  bool headClosed() const { return head_ + 1 < waiting_.size() || !tailOpen_; }
  bool anyWaiting() const { return head_ < waiting_.size(); }
  void startWrite();
  void written(types::PacketBuffer buffer);
  bool stalled() const { return writing_ && waitingBytes_ >= kBusySize - kBufferSize; }

  peer& peer_;
  packetQueue queue_;                         // what waits while the buffers are full
  std::vector<types::PacketBuffer> waiting_;  // from head_ on: not yet handed to the stream
  std::size_t head_ = 0;
  std::size_t waitingBytes_ = 0;
  bool tailOpen_ = false;                // the last waiting buffer collects small frames
  std::size_t tailLimit_ = kBufferSize;  // until it holds this many bytes
  bool writing_ = false;
  bool flushWanted_ = false;
  std::uint64_t seq_ = 0;  // counts deliveries served; a flush waits for the last one
  Bytes scratch_;          // a frame's header, built before it goes in front of the payload
};

// The reading side of one link, driven by stream completions and the link's actor, one step at a
// time: frames that lie complete in the read buffer are handed to the link's actor in place, a
// batch at a time; a frame longer than the buffer is gathered in a pooled buffer. The next read
// starts once the link's actor has handled what came before, which carries its back-pressure to
// the stream.
//
// The read buffer (pooled) doubles, up to kBusySize, after each read that fills it, so that a busy
// link hands many frames over per read; it halves after each read that fills less than an eighth
// of it, so that a quiet link holds kBufferSize bytes.
class peerReader {
 public:
  using Finished = actor::Callback<void(types::Status)>;
  static constexpr std::size_t kBufferSize = 4096;
  static constexpr std::size_t kBusySize = 64 << 10;

  explicit peerReader(peer& p) : peer_(p) {}

  // Reads until the link fails; then `finished` runs once, from the loop, with the error.
  void start(Finished finished);

 private:
  void next();
  void handOver(std::span<const std::span<const std::uint8_t>> frames);
  void readMore();
  void gather(std::size_t size);
  void readGathered();
  void finish(types::Status error);
  // The size of the next read buffer, from how much the last read brought.
  std::size_t nextBufferSize() const;

  peer& peer_;
  Bytes rbuf_;
  std::array<std::span<const std::uint8_t>, 64> batch_;
  std::size_t start_ = 0;  // the unhandled bytes of rbuf_
  std::size_t end_ = 0;
  std::size_t lastRead_ = 0;      // bytes, of
  std::size_t lastOffered_ = 0;   // room offered to the last read
  types::PacketBuffer gathered_;  // a long frame, `have_` bytes of it so far
  std::size_t have_ = 0;
  Finished finished_;
};

// One link to a neighbour. Its own actor handles what the link reads; the writer's, what it sends.
class peer : public std::enable_shared_from_this<peer> {
 public:
  using clock = std::chrono::steady_clock;

  peer(std::shared_ptr<network::core> core, std::shared_ptr<actor::Stream> conn,
       const PublicKey& key, peerPort port, std::uint8_t prio, std::uint64_t order);

  // Runs the link until it dies; returns the error that ended it.
  asio::awaitable<types::Status> handler();

  // Sends from another actor (usually the router), with back-pressure.
  void sendSigReq(actor::Actor& from, const routerSigReq& req);
  void sendSigRes(actor::Actor& from, const routerSigRes& res);
  void sendAnnounce(actor::Actor& from, const routerAnnounce& ann);
  void sendBloom(actor::Actor& from, std::shared_ptr<const bloom> filter);
  void sendQueued(actor::Actor& from, pqHandle packet);
  void sendQueued(actor::Actor& from, trafficBatch batch);

  const std::shared_ptr<network::core> core;
  const std::shared_ptr<actor::Stream> conn;
  const PublicKey key;
  const peerPort port;
  const std::uint8_t prio;
  const std::uint64_t order;
  std::atomic<bool> done{false};

  actor::Actor actor;
  peerWatchdog watchdog;
  peerWriter writer;
  peerReader reader;

  // Owned by the link's actor.
  clock::time_point srst{};
  clock::time_point srrt{};

 private:
  friend class peerReader;

  template <typename M>
  void sendDirect(actor::Actor& from, wirePacketType type, const M& message,
                  bool isRequest = false);
  types::Status _handlePacket(std::span<const std::uint8_t> frame);
  // A long frame in a buffer of its own, which a traffic message keeps as its payload's.
  types::Status _handleGathered(types::PacketBuffer frame);
  types::Status _dispatch(wirePacketType type, std::span<const std::uint8_t> body);
  // Hands the traffic decoded so far to the router in one delivery.
  void _flushInbound();

  trafficBatch inbound_;  // decoded traffic of the frames being handled
};

// The peer table: ports and the links of each neighbour key. Runs in its own actor.
class peers {
 public:
  explicit peers(network::core& c) : actor(c.io), core_(c) {}
  actor::Actor actor;

  // Adds a link (after checking the key, ErrBadKey). `closed` is checked inside the table's actor
  // (ErrClosed), so no link is added once the table has been closed.
  asio::awaitable<types::Result<std::shared_ptr<peer>>> addPeer(std::shared_ptr<actor::Stream> conn,
                                                                std::uint8_t prio, PublicKey key);
  // ErrPeerNotFound if the link is not in the table.
  asio::awaitable<types::Status> removePeer(std::shared_ptr<peer> p);
  // Closes every link's connection and refuses new links from now on. Inside the actor.
  void _closeAll();

  // Read access for tests and tools, inside the actor.
  std::size_t _linkCount() const;
  std::vector<std::shared_ptr<peer>> _links() const;

 private:
  types::Result<std::shared_ptr<peer>> _addPeer(std::shared_ptr<actor::Stream> conn,
                                                std::uint8_t prio, const PublicKey& key);
  types::Status _removePeer(const std::shared_ptr<peer>& p);

  network::core& core_;
  actor::Bound<network::core> bound_{actor, core_};  // deliveries that hold the core
  std::set<peerPort> ports_;
  std::map<PublicKey, std::set<std::shared_ptr<peer>>> peers_;
  std::uint64_t order_ = 0;
  bool closed_ = false;
};

}  // namespace corbel::network
