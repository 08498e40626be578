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

constexpr std::array<std::uint8_t, 2> kKeepAliveFrame = {0x01, 0x01};

// Keep-alives and the ignored type 0 neither start a keep-alive nor arm the read time-out.
bool expectsAnswer(std::uint8_t type) {
  return type != static_cast<std::uint8_t>(wirePacketType::typeDummy) &&
         type != static_cast<std::uint8_t>(wirePacketType::typeKeepAlive);
}

// A frame in a pooled buffer, or nothing when the message is too long for the link.
template <typename M>
std::optional<Bytes> encodeFrame(wirePacketType type, const M& message, std::uint64_t maxSize) {
  const std::uint64_t length = wireFrameLength(message);
  if (length > maxSize) return std::nullopt;
  // Asking for the whole length makes the pool hand out a buffer that needs no growing.
  Bytes frame = allocBytes(static_cast<std::size_t>(length) + kWireMaxUintSize);
  frame.clear();
  wireAppendFrame(frame, type, message);
  return frame;
}

}  // namespace

// --- monitor -------------------------------------------------------------------------------------

peerMonitor::peerMonitor(peer& p) : actor(p.core->io), peer_(p) {}

void peerMonitor::recv(wirePacketType type) {
  peer_.conn->set_read_deadline(std::nullopt);
  deadlined_ = false;
  if (keepAliveSet_ || !expectsAnswer(static_cast<std::uint8_t>(type)) || peer_.done) return;
  if (!keepAliveTimer_) {
    keepAliveTimer_ = actor::Timer::create(peer_.core->io, [weak = peer_.weak_from_this()] {
      if (auto p = weak.lock()) p->monitor.actor.act([p] { p->monitor.keepAlive(); });
    });
  }
  keepAliveSet_ = true;
  keepAliveTimer_->reset(peer_.core->config.peerKeepAliveDelay);
}

void peerMonitor::sent(wirePacketType type) {
  if (keepAliveSet_) {
    keepAliveTimer_->stop();
    keepAliveSet_ = false;
  }
  if (!deadlined_ && expectsAnswer(static_cast<std::uint8_t>(type))) {
    peer_.conn->set_read_deadline(peer::clock::now() + peer_.core->config.peerTimeout);
    deadlined_ = true;
  }
}

void peerMonitor::keepAlive() {
  if (peer_.done) return;
  peer_.writer.actor.act(actor, [p = peer_.shared_from_this()] {
    p->writer._write(kKeepAliveFrame, wirePacketType::typeKeepAlive);
  });
}

void peerMonitor::stop() {
  if (keepAliveTimer_) keepAliveTimer_->stop();
  keepAliveSet_ = false;
}

// --- writer --------------------------------------------------------------------------------------

peerWriter::peerWriter(peer& p) : actor(p.core->io), peer_(p) {
  wbuf_.reserve(kBufferSize);
}

void peerWriter::sendFrame(Bytes frame, wirePacketType type, actor::Task done) {
  _write(frame, type);
  freeBytes(std::move(frame));
  if (done) peer_.actor.act(actor, std::move(done));
}

void peerWriter::_write(std::span<const std::uint8_t> frame, wirePacketType type) {
  auto self = peer_.shared_from_this();
  peer_.monitor.actor.act(actor, [self, type] { self->monitor.sent(type); });
  wbuf_.insert(wbuf_.end(), frame.begin(), frame.end());
  if (wbuf_.size() >= kBufferSize && !writing_) startWrite();
  // Runs after everything already queued for the writer: only then is the writer idle.
  const std::uint64_t seq = ++seq_;
  actor.act([self, seq] {
    if (self->writer.seq_ == seq) self->writer.askForNext();
  });
}

void peerWriter::askForNext() {
  if (stalled()) {
    popWanted_ = true;
    return;
  }
  peer_.actor.act(actor, [self = peer_.shared_from_this()] { self->pop(); });
}

void peerWriter::flush() {
  if (wbuf_.empty()) return;
  if (writing_) {
    flushWanted_ = true;
  } else {
    startWrite();
  }
}

void peerWriter::startWrite() {
  writing_ = true;
  flushWanted_ = false;
  inflight_.swap(wbuf_);
  // The result is not examined: a broken connection is noticed by the reading side.
  peer_.conn->async_write_all(inflight_, [self = peer_.shared_from_this()](const Status&) {
    self->writer.actor.act([self] { self->writer.written(); });
  });
}

void peerWriter::written() {
  writing_ = false;
  inflight_.clear();
  if (!wbuf_.empty() && (flushWanted_ || wbuf_.size() >= kBufferSize)) startWrite();
  if (popWanted_ && !stalled()) {
    popWanted_ = false;
    peer_.actor.act(actor, [self = peer_.shared_from_this()] { self->pop(); });
  }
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
      monitor(*this),
      writer(*this),
      reader(*this) {}

template <typename M>
void peer::sendDirect(actor::Actor& from, wirePacketType type, const M& message, bool isRequest) {
  auto frame = encodeFrame(type, message, core->config.peerMaxMessageSize);
  if (!frame) return;
  writer.actor.act(
      from, [self = shared_from_this(), frame = std::move(*frame), type, isRequest]() mutable {
        actor::Task done;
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

void peer::sendQueued(actor::Actor& from, pqHandle packet) {
  actor.act(from, [self = shared_from_this(), packet = std::move(packet)]() mutable {
    self->_push(std::move(packet));
  });
}

bool peer::_writeQueued(pqHandle packet) {
  const wirePacketType type = packet->wireType();
  auto frame = encodeFrame(type, *packet, core->config.peerMaxMessageSize);
  packet.reset();  // written or dropped: a pooled record goes back to its pool
  if (!frame) return false;
  writer.actor.act(actor, [self = shared_from_this(), frame = std::move(*frame), type]() mutable {
    self->writer.sendFrame(std::move(frame), type);
  });
  return true;
}

void peer::_push(pqHandle packet) {
  if (ready_) {
    ready_ = !_writeQueued(std::move(packet));
    return;
  }
  queue_.push(std::move(packet));
  while (queue_.size() > core->config.peerMaxMessageSize) queue_.drop();
}

void peer::pop() {
  while (auto next = queue_.pop()) {
    if (_writeQueued(std::move(next->packet))) return;
  }
  ready_ = true;
  writer.actor.act(actor, [self = shared_from_this()] { self->writer.flush(); });
}

asio::awaitable<Status> peer::handler() {
  auto self = shared_from_this();
  // However the loop ends: raise done, silence the monitor, and let the router forget the link.
  struct onExit {
    std::shared_ptr<peer> p;
    ~onExit() {
      p->done = true;
      p->monitor.actor.act([p = p] { p->monitor.stop(); });
      p->core->router->removePeer(p);
    }
  } exit{self};

  conn->set_read_deadline(std::nullopt);
  core->router->addPeer(self);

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
  const auto rawType = bytes[0];
  monitor.actor.act(actor, [self = shared_from_this(), rawType] {
    self->monitor.recv(static_cast<wirePacketType>(rawType));
  });
  auto frame = wireSplitFrame(bytes);
  if (!frame) return frame.error();
  return _dispatch(frame->type, frame->body);
}

Status peer::_dispatch(wirePacketType type, std::span<const std::uint8_t> body) {
  auto& r = *core->router;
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
  auto adding = actor.call([this, conn, prio, key] { return _addPeer(conn, prio, key); });
  co_return co_await std::move(adding);
}

types::Result<std::shared_ptr<peer>> peers::_addPeer(std::shared_ptr<actor::Stream> conn,
                                                     std::uint8_t prio, const PublicKey& key) {
  if (closed_) return Error::ErrClosed;
  auto& links = peers_[key];
  peerPort port = 0;
  if (!links.empty()) {
    port = (*links.begin())->port;
  } else {
    port = 1;
    for (peerPort used : ports_) {  // ascending: the first gap is the smallest free port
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
  auto removing = actor.call([this, p] { return _removePeer(p); });
  co_return co_await std::move(removing);
}

Status peers::_removePeer(const std::shared_ptr<peer>& p) {
  auto it = peers_.find(p->key);
  if (it == peers_.end() || it->second.erase(p) == 0) return Error::ErrPeerNotFound;
  if (it->second.empty()) {
    ports_.erase(p->port);
    peers_.erase(it);
  }
  return Status::success();
}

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

}  // namespace corbel::network
