#include "corbel/encrypted/session.hpp"

#include <sodium.h>

#include "corbel/encrypted/packet_conn.hpp"
#include "corbel/network/pool.hpp"

namespace corbel::encrypted {

namespace {

// A batch goes on, sealed or opened, once it carries this much: small datagrams still travel in
// batches, while a large one is handed over as soon as it is done, so that the next node (or the
// reader) works on it while this session seals or opens the rest.
constexpr std::size_t kHandOverBytes = 64 << 10;

}  // namespace

sessionInfo::sessionInfo(PacketConn& pc, const edPub& ed, const boxPub& current, const boxPub& next)
    : actor(pc.io()),
      ed(ed),
      pc_(pc),
      current_(current),
      next_(next),
      recvKeys_(newBoxKeys()),
      sendKeys_(newBoxKeys()),
      nextKeys_(newBoxKeys()),
      active_(clock::now()) {
  _fixShared(0, 0);
}

sessionInfo::~sessionInfo() {
  for (boxKeys* k : {&recvKeys_, &sendKeys_, &nextKeys_}) {
    sodium_memzero(k->priv.data(), k->priv.size());
  }
  for (boxShared* k : {&recvShared_, &sendShared_, &nextSendShared_, &nextRecvShared_}) {
    sodium_memzero(k->data(), k->size());
  }
}

void sessionInfo::_start() {
  timer_.emplace(pc_.io(), pc_.weak_from_this(), actor, [session = weak_from_this()](PacketConn&) {
    if (auto s = session.lock()) s->_idleTimerFired();
  });
  timer_->reset(pc_.config.sessionIdle);
}

void sessionInfo::_idleTimerFired() {
  // Activity only stamps the session; the timer looks at the stamp when it fires, so that a busy
  // session does not re-arm a timer per packet.
  const auto idle = clock::now() - active_;
  if (idle < pc_.config.sessionIdle) {
    timer_->reset(pc_.config.sessionIdle - idle);
    return;
  }
  pc_.sessions.expire(shared_from_this());
}

void sessionInfo::_adoptOffer(const boxKeys& current, const boxKeys& next) {
  sendKeys_ = current;
  nextKeys_ = next;
  _fixShared(0, 0);
}

void sessionInfo::_fixShared(std::uint64_t recvNonce, std::uint64_t sendNonce) {
  recvShared_ = boxSharedKey(current_, recvKeys_.priv);
  sendShared_ = boxSharedKey(current_, sendKeys_.priv);
  nextSendShared_ = boxSharedKey(next_, sendKeys_.priv);
  nextRecvShared_ = boxSharedKey(next_, recvKeys_.priv);
  nextSendNonce_ = 0;
  nextRecvNonce_ = 0;
  recvNonce_ = recvNonce;
  sendNonce_ = sendNonce;
}

void sessionInfo::_advanceOwnKeys() {
  recvKeys_ = sendKeys_;
  sendKeys_ = nextKeys_;
  nextKeys_ = newBoxKeys();
  ++localKeySeq_;
}

void sessionInfo::handleInit(const sessionInit& init) {
  if (!_newer(init)) return;
  _handleUpdate(init);
  _sendAck();
}

void sessionInfo::handleAck(const sessionInit& ack) {
  if (!_newer(ack)) return;
  _handleUpdate(ack);
}

void sessionInfo::_handleUpdate(const sessionInit& init) {
  current_ = init.current;
  next_ = init.next;
  seq_ = init.seq;
  remoteKeySeq_ = init.keySeq;
  _advanceOwnKeys();
  _fixShared(0, sendNonce_);
  _resetTimer();
}

void sessionInfo::_sendInit() {
  pc_.sendInit(ed, newSessionInit(sendKeys_.pub, nextKeys_.pub, localKeySeq_));
}

void sessionInfo::_sendAck() {
  pc_.sendAck(ed, newSessionInit(sendKeys_.pub, nextKeys_.pub, localKeySeq_));
}

void sessionInfo::doSend(network::trafficBatch batch) {
  network::trafficBatch out;
  std::size_t outBytes = 0;
  while (auto tr = batch.pop()) {
    const std::size_t n = tr->payload.size();
    if (tr->payload.headroom() < kSessionTrafficOverhead) {
      // A caller's buffer without room for the header: the one copy this path may need.
      types::PacketBuffer roomy = network::allocPacket(n);
      std::copy(tr->payload.bytes().begin(), tr->payload.bytes().end(), roomy.data());
      network::freePacket(std::move(tr->payload));
      tr->payload = std::move(roomy);
    }
    if (++sendNonce_ == 0) {
      _advanceOwnKeys();
      _fixShared(0, 0);
    }
    sealTraffic(tr->payload, {localKeySeq_, remoteKeySeq_, sendNonce_, 0}, nextKeys_.pub,
                sendShared_);
    tr->dest = ed;
    tx_ += n;
    out.push(std::move(tr));
    outBytes += n;
    if (outBytes >= kHandOverBytes) {
      (void)pc_.routing().WriteTraffic(std::move(out));  // a write error is nothing to act on
      outBytes = 0;
    }
  }
  if (!out.empty()) (void)pc_.routing().WriteTraffic(std::move(out));
  _resetTimer();
}

std::optional<sessionInfo::slot> sessionInfo::_pickSlot(const trafficHeader& h) {
  const std::uint64_t c = h.senderKeySeq;
  const std::uint64_t a = h.receiverKeySeq;
  if (c == remoteKeySeq_ && localKeySeq_ == a + 1) return slot{&recvShared_, &recvNonce_, false};
  if (c == remoteKeySeq_ + 1 && a == localKeySeq_) {
    return slot{&nextSendShared_, &nextSendNonce_, true};
  }
  if (c == remoteKeySeq_ + 1 && localKeySeq_ == a + 1) {
    return slot{&nextRecvShared_, &nextRecvNonce_, true};
  }
  return std::nullopt;
}

void sessionInfo::doRecv(network::trafficBatch batch) {
  network::trafficBatch out;
  std::size_t outBytes = 0;
  while (auto tr = batch.pop()) {
    const auto header = parseTraffic(tr->payload.bytes());
    if (!header) continue;
    const auto s = _pickSlot(*header);
    if (!s) {
      _sendInit();  // the two sides disagree about the keys
      continue;
    }
    if (header->nonce <= *s->nonce) continue;  // a replay, or reordered
    boxPub peerNext;
    const trafficOpened opened = openTraffic(tr->payload, *header, *s->key, peerNext);
    if (opened == trafficOpened::badTag) _sendInit();
    if (opened != trafficOpened::ok) continue;
    *s->nonce = header->nonce;
    if (s->advances) _ratchet(peerNext, header->nonce);
    rx_ += tr->payload.size();
    outBytes += tr->payload.size();
    tr->source = ed;
    out.push(std::move(tr));
    _resetTimer();
    if (outBytes >= kHandOverBytes) {
      pc_.network.recv(actor, std::move(out));
      outBytes = 0;
    }
  }
  if (!out.empty()) pc_.network.recv(actor, std::move(out));
}

void sessionInfo::_ratchet(const boxPub& peerNext, std::uint64_t nonce) {
  const auto now = clock::now();
  if (rotated_ && now - *rotated_ <= pc_.config.ratchetInterval) return;
  current_ = next_;
  next_ = peerNext;
  ++remoteKeySeq_;
  _advanceOwnKeys();
  _fixShared(nonce, 0);
  rotated_ = now;
}

}  // namespace corbel::encrypted
