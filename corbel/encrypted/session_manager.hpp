// The table of sessions of one encrypted connection, one per peer key. Dispatches the session
// messages that arrive, creates sessions from the inits and acks of peers without one, and holds
// the latest packet to a peer without a session while offering it the same init on every write.
// An actor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/actor_timer.hpp"
#include "corbel/encrypted/crypto.hpp"
#include "corbel/encrypted/session.hpp"
#include "corbel/encrypted/session_messages.hpp"
#include "corbel/network/key_map.hpp"
#include "corbel/network/traffic.hpp"

namespace corbel::encrypted {

class PacketConn;

class sessionManager {
 public:
  explicit sessionManager(PacketConn& pc);
  actor::Actor actor;

  // Session messages from the network reader (records with source and payload), with
  // back-pressure on `from`.
  void handleData(actor::Actor& from, network::trafficBatch batch);
  // Inside the actor: payloads for peers (records with destination and payload).
  void _writeTo(network::trafficBatch batch);
  // From a session's idle timer: removes it, unless a newer session has taken its key.
  void expire(std::shared_ptr<sessionInfo> s);

  // Read by tests and tools inside the actor.
  std::size_t _sessionCount() const { return sessions_.size(); }
  std::size_t _bufferCount() const { return buffers_.size(); }
  std::shared_ptr<sessionInfo> _session(const edPub& key) const;

 private:
  struct sessionBuffer {
    network::trafficHandle data;  // the latest packet written to the peer
    sessionInit init;
    boxPriv currentPriv{};
    boxPriv nextPriv{};
    std::optional<actor::ActorTimer<PacketConn>> timer;
    ~sessionBuffer();
  };

  void _handleMessage(network::trafficHandle msg);
  void _handleInit(const edPub& from, const sessionInit& init);
  void _handleAck(const edPub& from, const sessionInit& ack);
  void _handleTraffic(network::trafficHandle msg);
  // The session of `from`, created (with the keys of a pending buffer) if there is none; nothing
  // when the table is full. The buffer's packet, if any, into `buffered`.
  std::shared_ptr<sessionInfo> _sessionForInit(const edPub& from, const sessionInit& init,
                                               network::trafficHandle& buffered);
  void _bufferAndInit(network::trafficHandle packet);
  void _bufferExpired(const edPub& key);
  // A fresh init, whose keys nobody keeps, to a peer that sent traffic without a session here;
  // within a budget, since any sender can name any source key.
  void _answerUnknownTraffic(const edPub& from);

  // Traffic for one session collects into one delivery until `_flush`, which keeps the order of
  // everything delivered to each session.
  void _queue(const std::shared_ptr<sessionInfo>& s, network::trafficHandle tr, bool send);
  void _flush();
  // Runs `f` in the session's actor, with back-pressure on the manager unless `fromManager` is
  // false. The closure holds the connection too: a session works with it.
  template <typename F>
  void _deliver(const std::shared_ptr<sessionInfo>& s, F f, bool fromManager = true);

  PacketConn& pc_;
  network::keyMap<std::shared_ptr<sessionInfo>> sessions_;
  network::keyMap<sessionBuffer> buffers_;

  struct pendingBatch {
    std::shared_ptr<sessionInfo> session;
    network::trafficBatch batch;
    bool send;
  };
  std::vector<pendingBatch> pending_;

  double answerTokens_;
  std::chrono::steady_clock::time_point answerRefill_;
};

}  // namespace corbel::encrypted
