#include "corbel/network/peers.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "corbel/network/bloom.hpp"
#include "corbel/network/pool.hpp"
#include "corbel/network/router.hpp"

namespace corbel::network {

using types::Error;
using types::Failure;
using types::Status;

namespace {

// The frame length of `message`, or nothing (counted as a drop) when it is too long for the link.
template <typename M>
std::optional<std::uint64_t> frameLengthOnLink(const M& message, const core& c) {
  const std::uint64_t length = wireFrameLength(message);
  if (length > c.config.peerMaxMessageSize) {
    c.drops.oversize.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return length;
}

// A frame of frame length `length` in a pooled buffer of its own.
template <typename M>
Bytes ownFrame(wirePacketType type, const M& message, std::uint64_t length) {
  // Asking for the whole length makes the pool hand out a buffer that needs no growing.
  Bytes frame = allocBytes(static_cast<std::size_t>(length) + kWireMaxUintSize);
  frame.clear();
  wireAppendFrame(frame, type, message);
  return frame;
}

}  // namespace

// --- writer --------------------------------------------------------------------------------------

namespace {

// A shared buffer is closed once it holds its limit, and a frame goes into one only when it is
// shorter than kBufferSize with room for its length, so a buffer with kBufferSize more than the
// limit never grows.
constexpr std::size_t kIdleLimit = peerWriter::kBufferSize;
constexpr std::size_t kBusyLimit = peerWriter::kBusySize - peerWriter::kBufferSize;
// The consumed front of the list is dropped once it is this long and at least half of it.
constexpr std::size_t kCompactAfter = 16;

}  // namespace

peerWriter::peerWriter(peer& p) : actor(p.core->io), peer_(p) {}

peerWriter::~peerWriter() {
  std::uint64_t lost = 0;
  while (queue_.pop()) ++lost;
  if (lost > 0) peer_.core->drops.closedLink.fetch_add(lost, std::memory_order_relaxed);
}

void peerWriter::sendFrame(Bytes frame, wirePacketType type, actor::Task done) {
  if (ownsBuffer(frame.size())) {
    queueOwned(types::PacketBuffer(std::move(frame), 0), type);
  } else {
    _write(frame, type);
    freeBytes(std::move(frame));
  }
  if (done) peer_.actor.act(actor, std::move(done));
  serve();
}

void peerWriter::writeCopy(std::span<const std::uint8_t> frame, wirePacketType type) {
  _write(frame, type);
  serve();
}

void peerWriter::queuePacket(pqHandle packet) {
  // With nothing waiting ahead of it, a message skips the queue.
  if (queue_.empty() && !stalled()) return encodeQueued(std::move(packet));
  queue_.push(std::move(packet));
  while (queue_.size() > peer_.core->config.peerMaxMessageSize && queue_.drop()) {
    peer_.core->drops.linkQueueFull.fetch_add(1, std::memory_order_relaxed);
  }
}

void peerWriter::serve() {
  while (!queue_.empty()) {
    if (stalled()) return;  // the write's completion serves again
    encodeQueued(std::move(queue_.pop()->packet));
  }
  // Flushes once everything already delivered to the writer has run: only then has the queue
  // drained. A delivery that comes just after this look finds a write in flight and follows it.
  if (actor.backlog() == 0) return flush();
  const std::uint64_t seq = ++seq_;
  actor.act([self = peer_.shared_from_this(), seq] {
    if (self->writer.seq_ == seq) self->writer.flush();
  });
}

void peerWriter::encodeQueued(pqHandle packet) {
  // A message too long for the link goes back to its pool.
  if (const auto length = frameLengthOnLink(*packet, *peer_.core)) {
    sendPacket(std::move(packet), *length);
  }
}

void peerWriter::sendPacket(pqHandle packet, std::uint64_t length) {
  const wirePacketType type = packet->wireType();
  if (ownsBuffer(length)) {
    // The packet may give up its own buffer with the frame built in place; when it gives none, the
    // frame is encoded into a new one.
    std::optional<types::PacketBuffer> frame = packet->takeFrame(length, scratch_);
    if (!frame) frame.emplace(ownFrame(type, *packet, length), 0);
    packet.reset();  // a pooled record goes back to its pool
    return queueOwned(std::move(*frame), type);
  }
  Bytes& tail = openTail();
  const std::size_t before = tail.size();
  wireAppendFrame(tail, type, *packet);
  packet.reset();
  appended(tail.size() - before, type);
}

void peerWriter::_write(std::span<const std::uint8_t> frame, wirePacketType type) {
  Bytes& tail = openTail();
  types::append_bytes(tail, frame);
  appended(frame.size(), type);
}

void peerWriter::queueOwned(types::PacketBuffer frame, wirePacketType type) {
  waitingBytes_ += frame.size();
  waiting_.push_back(std::move(frame));
  // Closing the tail keeps the order: a later small frame must start a new buffer behind this one,
  // not join the one before it.
  tailOpen_ = false;
  afterFrame(type);
}

// While tailOpen_ is set, the last buffer in waiting_ is the shared one, so whatever adds another
// buffer or empties the list must clear the flag.
Bytes& peerWriter::openTail() {
  if (!tailOpen_) {
    waiting_.emplace_back(allocBytes(tailLimit_ + kBufferSize), 0);
    waiting_.back().reset(0);
    tailOpen_ = true;
  }
  return waiting_.back().storage();
}

void peerWriter::appended(std::size_t n, wirePacketType type) {
  waitingBytes_ += n;
  if (waiting_.back().size() >= tailLimit_) {
    tailOpen_ = false;
    // Under load each full buffer doubles the limit for the next: kBufferSize, then two and four
    // times that, up to kBusyLimit. flush() takes it back to the start.
    tailLimit_ = std::min(2 * tailLimit_, kBusyLimit);
  }
  afterFrame(type);
}

void peerWriter::afterFrame(wirePacketType type) {
  peer_.watchdog.sent(type);
  if (!writing_ && headClosed()) startWrite();
}

// Called when the link's queue has run empty: nothing more is at hand to fill the open buffer, so
// it is sent as it is. During a write the wish is kept for written(), since writes must not
// overlap.
void peerWriter::flush() {
  tailLimit_ = kIdleLimit;
  if (!anyWaiting()) return;
  if (writing_) {
    flushWanted_ = true;
  } else {
    startWrite();
  }
}

void peerWriter::startWrite() {
  writing_ = true;
  types::PacketBuffer buffer = std::move(waiting_[head_++]);
  waitingBytes_ -= buffer.size();
  if (!anyWaiting()) {
    waiting_.clear();
    head_ = 0;
    // The buffer just taken may have been the open tail; left set, the flag would make openTail()
    // use the back of an empty list.
    tailOpen_ = false;
    flushWanted_ = false;
  } else if (head_ >= kCompactAfter && head_ * 2 >= waiting_.size()) {
    // With 16 consumed of 40 nothing moves yet; at 20 of 40 the front is erased and 20 buffers
    // shift. No more are moved than were consumed, which keeps the cost per buffer low.
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  // The result is not examined: a broken connection is noticed by the reading side.
  peer_.conn->async_write_owned(
      std::move(buffer),
      [self = peer_.shared_from_this()](const Status&, types::PacketBuffer done) mutable {
        // Back to the writer's actor, which owns the state written() changes; self keeps the link
        // alive until the write completes.
        self->writer.actor.act(
            [self, done = std::move(done)]() mutable { self->writer.written(std::move(done)); });
      });
}

void peerWriter::written(types::PacketBuffer buffer) {
  freePacket(std::move(buffer));
  writing_ = false;
  // What gathered during the write goes out once it is worth a write of its own.
  if (anyWaiting() && (flushWanted_ || headClosed() || waitingBytes_ >= kIdleLimit)) startWrite();
  if (!queue_.empty()) serve();
}

// --- link ----------------------------------------------------------------------------------------

peer::peer(std::shared_ptr<network::core> core, std::shared_ptr<actor::Stream> conn,
           const PublicKey& key, peerPort port, std::uint8_t prio, std::uint64_t order)
    : core(std::move(core)),
      conn(std::move(conn)),
      key(key),
      port(port),
      prio(prio),
      order(order),
      actor(this->core->io),
      watchdog(*this),
      writer(*this),
      reader(*this) {}

// Encodes the message in the caller's actor, so it need not outlive the call, and bypasses queue_,
// so overflow there cannot drop it. A message too long for the link is dropped here.
template <typename M>
void peer::sendDirect(actor::Actor& from, wirePacketType type, const M& message, bool isRequest) {
  const auto length = frameLengthOnLink(message, *core);
  if (!length) return;
  writer.actor.act(from, [self = shared_from_this(), frame = ownFrame(type, message, *length), type,
                          isRequest]() mutable {
    actor::Task done;
    // Stamped in the link's actor, where the answer is also handled, so srst needs no lock.
    if (isRequest) done = [self] { self->srst = clock::now(); };
    self->writer.sendFrame(std::move(frame), type, std::move(done));
  });
}

void peer::sendSigReq(actor::Actor& from, const routerSigReq& req) {
  sendDirect(from, wirePacketType::typeSigReq, req, true);
}

void peer::sendSigRes(actor::Actor& from, const routerSigRes& res) {
  sendDirect(from, wirePacketType::typeSigRes, res);
}

void peer::sendAnnounce(actor::Actor& from, const routerAnnounce& ann) {
  sendDirect(from, wirePacketType::typeAnnounce, ann);
}

void peer::sendBloom(actor::Actor& from, std::shared_ptr<const bloom> filter) {
  sendDirect(from, wirePacketType::typeBloom, *filter);
}

void peer::_flushInbound() {
  if (inbound_.empty()) return;
  core->router->actor.act(actor,
                          [self = shared_from_this(), batch = std::move(inbound_)]() mutable {
                            self->core->router->_handleTraffic(std::move(batch));
                          });
}

void peer::sendQueued(actor::Actor& from, trafficBatch batch) {
  writer.actor.act(from, [self = shared_from_this(), batch = std::move(batch)]() mutable {
    while (auto tr = batch.pop()) self->writer.queuePacket(pqHandle(tr.release()));
    self->writer.serve();
  });
}

void peer::sendQueued(actor::Actor& from, pqHandle packet) {
  writer.actor.act(from, [self = shared_from_this(), packet = std::move(packet)]() mutable {
    self->writer.queuePacket(std::move(packet));
    self->writer.serve();
  });
}

asio::awaitable<Status> peer::handler() {
  auto self = shared_from_this();
  // However the loop ends: raise done, stop the watchdog, and let the router forget the link.
  struct onExit {
    std::shared_ptr<peer> p;
    ~onExit() {
      p->done = true;
      p->writer.actor.act([p = p] { p->watchdog.stop(); });
      p->core->router->removePeer(p);
    }
  } exit{self};

  // The handshake's deadline ends here: from now on the watchdog times the link.
  if (auto cleared = conn->set_deadline(std::nullopt); !cleared) co_return cleared;
  // Before the reader starts, so that the router is told of the link ahead of its first message.
  core->router->addPeer(self);
  writer.actor.act([self] { self->watchdog.start(); });

  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto initiation = [self](auto handler) {
    self->reader.start(
        [handler = std::move(handler)](Status st) mutable { std::move(handler)(std::move(st)); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
      std::move(initiation), asio::use_awaitable);
}

Status peer::_handlePacket(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return Error::ErrEmptyMessage;
  auto frame = wireSplitFrame(bytes);
  if (!frame) return frame.error();
  return _dispatch(frame->type, frame->body);
}

Status peer::_handleGathered(types::PacketBuffer frame) {
  const auto bytes = frame.bytes();
  if (bytes.empty() || bytes[0] != static_cast<std::uint8_t>(wirePacketType::typeTraffic)) {
    Status handled = _handlePacket(bytes);
    freePacket(std::move(frame));
    return handled;
  }
  trafficHandle tr = allocTraffic();
  // On success the message keeps this buffer for its payload, so it is freed here only on failure.
  if (auto st = tr->decode(frame, bytes.subspan(1)); !st) {
    freePacket(std::move(frame));
    return st;
  }
  inbound_.push(std::move(tr));
  return Status::success();
}

// Decodes and checks in the link's actor, so the router's actor gets messages that have passed
// their checks; an error returned here ends the link. Messages are decoded into values because
// body lies in a read buffer that is reused.
Status peer::_dispatch(wirePacketType type, std::span<const std::uint8_t> body) {
  auto& r = *core->router;
  if (type == wirePacketType::typeTraffic) {
    trafficHandle tr = allocTraffic();
    if (auto st = tr->decode(body); !st) return st;
    inbound_.push(std::move(tr));
    return Status::success();
  }
  _flushInbound();  // the router sees messages in the order they came
  switch (type) {
    case wirePacketType::typeDummy:
    case wirePacketType::typeKeepAlive:
      return Status::success();
    case wirePacketType::typeSigReq: {
      routerSigReq req;
      if (auto st = req.decode(body); !st) return st;
      r.actor.act(actor, [self = shared_from_this(), req] {
        self->core->router->_handleRequest(self, req);
      });
      return Status::success();
    }
    case wirePacketType::typeSigRes: {
      routerSigRes res;
      if (auto st = res.decode(body); !st) return st;
      if (!res.check(core->crypto.publicKey, key)) return Error::ErrBadMessage;
      srrt = clock::now();
      // A request queued at 100 ms and answered at 130 ms gives 30 ms, including any time the
      // request waited in the writer's buffers.
      const auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(srrt - srst);
      r.actor.act(actor, [self = shared_from_this(), res, rtt] {
        self->core->router->_handleResponse(self, res, rtt);
      });
      return Status::success();
    }
    case wirePacketType::typeAnnounce: {
      routerAnnounce ann;
      if (auto st = ann.decode(body); !st) return st;
      if (!ann.check()) return Error::ErrBadMessage;
      r.actor.act(actor, [self = shared_from_this(), ann] {
        self->core->router->_handleAnnounce(self, ann);
      });
      return Status::success();
    }
    default:
      return r.handlePathfinding(*this, type, body);
  }
}

// --- table ---------------------------------------------------------------------------------------

asio::awaitable<types::Result<std::shared_ptr<peer>>> peers::addPeer(
    std::shared_ptr<actor::Stream> conn, std::uint8_t prio, PublicKey key) {
  if (!types::IsPublicKeyValid(key)) co_return Error::ErrBadKey;
  auto adding = bound_.call(
      [conn, prio, key](network::core& c) { return c.peers->_addPeer(conn, prio, key); });
  co_return co_await std::move(adding);
}

types::Result<std::shared_ptr<peer>> peers::_addPeer(std::shared_ptr<actor::Stream> conn,
                                                     std::uint8_t prio, const PublicKey& key) {
  if (closed_) return Error::ErrClosed;
  // Creates the entry when the key is new; the insert below fills it, so no key is left with an
  // empty set.
  auto& links = peers_[key];
  peerPort port = 0;
  if (!links.empty()) {
    port = (*links.begin())->port;
  } else {
    port = 1;
    for (peerPort used : ports_) {  // ascending: the first gap is the smallest free port
      // With ports 1, 2 and 4 in use the loop stops at 4 and gives 3; with 2 and 3 in use it gives
      // 1.
      if (used != port) break;
      ++port;
    }
    ports_.insert(port);
  }
  auto p =
      std::make_shared<peer>(core_.shared_from_this(), std::move(conn), key, port, prio, order_++);
  links.insert(p);
  return p;
}

asio::awaitable<Status> peers::removePeer(std::shared_ptr<peer> p) {
  auto removing = bound_.call([p](network::core& c) { return c.peers->_removePeer(p); });
  co_return co_await std::move(removing);
}

Status peers::_removePeer(const std::shared_ptr<peer>& p) {
  auto it = peers_.find(p->key);
  if (it == peers_.end() || it->second.erase(p) == 0) return Error::ErrPeerNotFound;
  if (it->second.empty()) {
    // The port is freed with the key's last link, since links to the same key share it.
    ports_.erase(p->port);
    peers_.erase(it);
  }
  return Status::success();
}

// Closes the connections but leaves the entries, which go when each link is removed. closed_ is
// set in the same pass, so _addPeer adds no link that would miss the closing.
void peers::_closeAll() {
  closed_ = true;
  for (auto& [key, links] : peers_) {
    for (const auto& p : links) p->conn->close();
  }
}

std::size_t peers::_linkCount() const {
  std::size_t n = 0;
  for (const auto& [key, links] : peers_) n += links.size();
  return n;
}

// The returned pointers keep the links alive even if the table drops them meanwhile.
std::vector<std::shared_ptr<peer>> peers::_links() const {
  std::vector<std::shared_ptr<peer>> all;
  for (const auto& [key, links] : peers_) all.insert(all.end(), links.begin(), links.end());
  return all;
}

}  // namespace corbel::network
