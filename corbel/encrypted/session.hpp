// One end-to-end session with one peer: the peer's offered keys, this side's three key pairs
// (previous, current, next), the four shared keys derived from them, the nonce counters of each,
// and the ratchet that keeps replacing the keys while traffic flows. An actor; the session manager
// delivers its operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/actor_timer.hpp"
#include "corbel/encrypted/crypto.hpp"
#include "corbel/encrypted/session_messages.hpp"
#include "corbel/network/traffic.hpp"

namespace corbel::encrypted {

class PacketConn;

class sessionInfo : public std::enable_shared_from_this<sessionInfo> {
 public:
  using clock = std::chrono::steady_clock;

  // A session created by a message from `ed` offering `current` and `next`, with three
  // fresh key pairs of its own. The creating message is then accepted as an update.
  sessionInfo(PacketConn& pc, const edPub& ed, const boxPub& current, const boxPub& next);
  ~sessionInfo();
  sessionInfo(const sessionInfo&) = delete;
  sessionInfo& operator=(const sessionInfo&) = delete;

  actor::Actor actor;

  // The first closure the session runs: starts its idle timer.
  void _start();
  // An init or ack from the peer; an init newer than the last accepted one is answered by an ack.
  void handleInit(const sessionInit& init);
  void handleAck(const sessionInit& ack);
  // Whether an init or ack is newer than the last one accepted.
  bool _newer(const sessionInit& init) const { return !seq_ || *seq_ < init.seq; }
  // Seals each payload in place (records carry the payloads) and sends them to the peer.
  void doSend(network::trafficBatch batch);
  // Opens each traffic message and hands the payloads to the readers.
  void doRecv(network::trafficBatch batch);

  // Makes the handshake keys offered in the init of a buffer this side's own send and next keys;
  // only by the manager, right after creating the session.
  void _adoptOffer(const boxKeys& current, const boxKeys& next);

  const edPub ed;

  // Read by tests and tools inside the actor.
  std::uint64_t _localKeySeq() const { return localKeySeq_; }
  std::uint64_t _remoteKeySeq() const { return remoteKeySeq_; }
  std::uint64_t rx() const { return rx_; }
  std::uint64_t tx() const { return tx_; }

 private:
  // Which of the three receiving key slots a message's counters select.
  struct slot {
    const boxShared* key;
    std::uint64_t* nonce;
    bool advances;  // the sender used its next key: a ratchet step may follow
  };
  std::optional<slot> _pickSlot(const trafficHeader& h);
  void _fixShared(std::uint64_t recvNonce, std::uint64_t sendNonce);
  // recv ← send ← next ← fresh.
  void _advanceOwnKeys();
  void _handleUpdate(const sessionInit& init);
  void _ratchet(const boxPub& peerNext, std::uint64_t nonce);
  void _sendInit();
  void _sendAck();
  // Marks the session active; the idle timer checks this when it fires.
  void _resetTimer() { active_ = clock::now(); }
  void _idleTimerFired();

  PacketConn& pc_;
  // Of the last init or ack accepted; none yet, so that the creating message is accepted whatever
  // its seq (one lower would wrap for 0 and refuse it).
  std::optional<std::uint64_t> seq_;
  std::uint64_t remoteKeySeq_ = 0;
  boxPub current_;
  boxPub next_;
  std::uint64_t localKeySeq_ = 0;
  boxKeys recvKeys_;
  boxShared recvShared_{};
  std::uint64_t recvNonce_ = 0;
  boxKeys sendKeys_;
  boxShared sendShared_{};
  std::uint64_t sendNonce_ = 0;
  boxKeys nextKeys_;
  std::optional<clock::time_point> rotated_;
  std::uint64_t rx_ = 0;
  std::uint64_t tx_ = 0;
  boxShared nextSendShared_{};
  std::uint64_t nextSendNonce_ = 0;
  boxShared nextRecvShared_{};
  std::uint64_t nextRecvNonce_ = 0;

  clock::time_point active_;
  // Held by the connection weakly, so that it never fires into a connection that is gone.
  std::optional<actor::ActorTimer<PacketConn>> timer_;
};

}  // namespace corbel::encrypted
