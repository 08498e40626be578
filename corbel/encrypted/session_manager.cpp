/*
 * Routes messages between the network and per-peer sessions, which run in actors of their own, and
 * carries out the handshake that creates those sessions. Incoming batches enter through handleData
 * and outgoing ones through _writeTo; both look the peer up in sessions_, collect its packets in
 * pending_ and end with _flush, which hands them to the sessions. A write to a peer without a
 * session parks its packet in buffers_ and sends an init; the peer's init or ack then creates the
 * session, which takes over the buffered keys and packet. The tables belong to the manager's
 * actor, so work from outside is posted to it first.
 */
#include "corbel/encrypted/session_manager.hpp"

#include <sodium.h>

#include <algorithm>

#include "corbel/encrypted/packet_conn.hpp"

namespace corbel::encrypted {

using network::trafficBatch;
using network::trafficHandle;

template <typename F>
void sessionManager::_deliver(const std::shared_ptr<sessionInfo>& s, F f, bool fromManager) {
  // The task owns the connection and the session, so a session erased from the table still
  // finishes work already delivered to it. It is mutable because the batch closures move their
  // contents out when they run.
  actor::Task run = [pc = pc_.shared_from_this(), s, f = std::move(f)]() mutable { f(*s); };
  if (fromManager) {
    s->actor.act(actor, std::move(run));
  } else {
    s->actor.act(std::move(run));
  }
}

// The budget for answering unknown traffic starts full, so a burst of initAnswersBurst answers is
// possible at once.
sessionManager::sessionManager(PacketConn& pc)
    : actor(pc.io()),
      pc_(pc),
      answerTokens_(static_cast<double>(pc.config.initAnswersBurst)),
      answerRefill_(std::chrono::steady_clock::now()) {}

// Wipes the offered private keys whether the buffer was consumed by a new session or expired.
sessionManager::sessionBuffer::~sessionBuffer() {
  sodium_memzero(currentPriv.data(), currentPriv.size());
  sodium_memzero(nextPriv.data(), nextPriv.size());
}

std::shared_ptr<sessionInfo> sessionManager::_session(const edPub& key) const {
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

void sessionManager::handleData(actor::Actor& from, trafficBatch batch) {
  // The manager lives inside the connection, so holding the connection keeps the manager alive
  // until the closure has run.
  actor.act(from, [pc = pc_.shared_from_this(), batch = std::move(batch)]() mutable {
    auto& m = pc->sessions;
    while (auto msg = batch.pop()) m._handleMessage(std::move(msg));
    m._flush();
  });
}

void sessionManager::_handleMessage(trafficHandle msg) {
  const auto bytes = msg->payload.bytes();
  if (bytes.empty()) return;
  switch (static_cast<sessionType>(bytes[0])) {
    case sessionType::init:
    case sessionType::ack: {
      const auto init = decryptInit(bytes, pc_.secretBox, msg->source, pc_.group.bytes());
      if (!init) return;
      _flush();  // what the session was sent before this message goes first
      if (static_cast<sessionType>(bytes[0]) == sessionType::init) {
        _handleInit(msg->source, *init);
      } else {
        _handleAck(msg->source, *init);
      }
      return;
    }
    case sessionType::traffic:
      _handleTraffic(std::move(msg));
      return;
  }
  // Any other type is not ours to answer.
}

std::shared_ptr<sessionInfo> sessionManager::_sessionForInit(const edPub& from,
                                                             const sessionInit& init,
                                                             trafficHandle& buffered) {
  // Looked up before the limit is checked, so a full table still serves peers that have a session
  // and refuses only new ones.
  if (auto s = _session(from)) return s;
  if (sessions_.size() >= pc_.config.maxSessions) return nullptr;
  auto s = std::make_shared<sessionInfo>(pc_, from, init.current, init.next);
  _deliver(
      s, [](sessionInfo& session) { session._start(); }, false);
  sessions_[from] = s;
  pc_.counters.sessionsOpened.fetch_add(1, std::memory_order_relaxed);
  if (auto b = buffers_.find(from); b != buffers_.end()) {
    // Runs outside the session's actor: the only closure delivered so far is _start, which touches
    // no keys, and the handshake message that uses them is delivered after this returns. Accepting
    // that message shifts the offered current pair into the receiving slot and the offered next
    // pair into the sending slot.
    s->_adoptOffer({b->second.init.current, b->second.currentPriv},
                   {b->second.init.next, b->second.nextPriv});
    buffered = std::move(b->second.data);
    buffers_.erase(b);  // stops its timer
  }
  return s;
}

void sessionManager::_handleInit(const edPub& from, const sessionInit& init) {
  trafficHandle buffered;
  auto s = _sessionForInit(from, init, buffered);
  if (!s) return;
  _deliver(s, [init](sessionInfo& session) { session.handleInit(init); });
  if (buffered) _queue(s, std::move(buffered), true);
}

void sessionManager::_handleAck(const edPub& from, const sessionInit& ack) {
  // Must be read before _sessionForInit, which adds the missing session to the table.
  const bool had = sessions_.contains(from);
  trafficHandle buffered;
  auto s = _sessionForInit(from, ack, buffered);
  if (!s) return;
  if (had) {
    _deliver(s, [ack](sessionInfo& session) { session.handleAck(ack); });
  } else {
    // A new session answers the ack with an ack of its own.
    _deliver(s, [ack](sessionInfo& session) { session.handleInit(ack); });
  }
  if (buffered) _queue(s, std::move(buffered), true);
}

void sessionManager::_handleTraffic(trafficHandle msg) {
  if (auto s = _session(msg->source)) {
    _queue(s, std::move(msg), false);
    return;
  }
  _answerUnknownTraffic(msg->source);
}

// A token bucket shared by all senders, refilled by elapsed time and capped at the burst. With a
// rate of 10 per second and a burst of 20, 0.5 tokens left and 0.25 seconds later give 3; this
// answer leaves 2. Below one token the message gets no answer.
void sessionManager::_answerUnknownTraffic(const edPub& from) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - answerRefill_).count();
  answerRefill_ = now;
  answerTokens_ =
      std::min(static_cast<double>(pc_.config.initAnswersBurst),
               answerTokens_ + elapsed * static_cast<double>(pc_.config.initAnswersPerSecond));
  if (answerTokens_ < 1) return;
  answerTokens_ -= 1;
  const boxKeys current = newBoxKeys();
  const boxKeys next = newBoxKeys();
  pc_.sendInit(from, newSessionInit(current.pub, next.pub, 0));
}

void sessionManager::_writeTo(trafficBatch batch) {
  while (auto tr = batch.pop()) {
    if (auto s = _session(tr->dest)) {
      _queue(s, std::move(tr), true);
    } else {
      _bufferAndInit(std::move(tr));
    }
  }
  _flush();
}

void sessionManager::_bufferAndInit(trafficHandle packet) {
  // A copy, because the packet is moved away before the key is last used.
  const edPub dest = packet->dest;
  auto b = buffers_.find(dest);
  if (b == buffers_.end()) {
    if (buffers_.size() >= pc_.config.maxBuffers) return;  // the packet is dropped
    b = buffers_.try_emplace(dest).first;
    sessionBuffer& buf = b->second;
    const boxKeys current = newBoxKeys();
    const boxKeys next = newBoxKeys();
    // Key sequence 0 matches the starting localKeySeq_ of the session that may later adopt these
    // keys.
    buf.init = newSessionInit(current.pub, next.pub, 0);
    buf.currentPriv = current.priv;
    buf.nextPriv = next.priv;
    buf.timer.emplace(pc_.io(), pc_.weak_from_this(), actor,
                      [dest](PacketConn& pc) { pc.sessions._bufferExpired(dest); });
  }
  sessionBuffer& buf = b->second;
  buf.data = std::move(packet);  // an earlier packet is dropped
  pc_.sendInit(dest, buf.init);
  // Each write restarts the expiry, so the time counts from the latest packet.
  buf.timer->reset(pc_.config.bufferExpiry);
}

void sessionManager::_bufferExpired(const edPub& key) {
  // A buffer consumed or replaced meanwhile took its timer with it, so this is still the one.
  buffers_.erase(key);
}

void sessionManager::expire(std::shared_ptr<sessionInfo> s) {
  // Called from the session's actor, so the table change is posted to the manager's.
  actor.act([pc = pc_.shared_from_this(), s = std::move(s)] {
    auto& m = pc->sessions;
    auto it = m.sessions_.find(s->ed);
    if (it != m.sessions_.end() && it->second == s) m.sessions_.erase(it);
  });
}

// Keeps at most one pending entry per session. Packets to send for A, B, A make two entries, A's
// holding two packets; a received packet for A then flushes both entries before opening a new one.
void sessionManager::_queue(const std::shared_ptr<sessionInfo>& s, trafficHandle tr, bool send) {
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const pendingBatch& p) { return p.session == s && p.send == send; });
  if (it == pending_.end()) {
    // Deliveries to one session keep their order: a new kind of work for it waits for the rest.
    if (std::any_of(pending_.begin(), pending_.end(),
                    [&](const pendingBatch& p) { return p.session == s; })) {
      _flush();
    }
    pending_.push_back({s, {}, send});
    it = pending_.end() - 1;
  }
  it->batch.push(std::move(tr));
}

void sessionManager::_flush() {
  for (pendingBatch& p : pending_) {
    if (p.send) {
      _deliver(p.session,
               [b = std::move(p.batch)](sessionInfo& s) mutable { s.doSend(std::move(b)); });
    } else {
      _deliver(p.session,
               [b = std::move(p.batch)](sessionInfo& s) mutable { s.doRecv(std::move(b)); });
    }
  }
  // The batches have been moved out; clearing also drops the references to their sessions.
  pending_.clear();
}

}  // namespace corbel::encrypted
