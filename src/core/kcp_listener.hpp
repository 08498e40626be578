// A KCP listener: one UDP socket, its sessions found by the peer's address, and the first stream of
// each handed to the accept loop. A datagram from a new address opens a session when it
// authenticates and carries a data segment; one with another conversation and sequence number 0
// replaces the address's session (the peer started over). Everything but `close` runs on the
// socket's strand.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/core/kcp_session.hpp"
#include "src/core/link_protocol.hpp"
#include "src/core/udp_listener.hpp"

namespace ostrelld::core {

class linkKCPListener final : public transportListener,
                              public kcpSessionOwner,
                              public std::enable_shared_from_this<linkKCPListener> {
 public:
  // `opener` opens the datagrams of every address, known or not; `sealers` makes each session's.
  linkKCPListener(std::shared_ptr<quicSocket> socket, std::unique_ptr<kcp::datagramSealer> opener,
                  kcpSealerFactory sealers, kcpSettings settings);
  // Closes the socket: sessions still open then hear nothing more.
  ~linkKCPListener() override;

  // On the strand: starts receiving.
  void start();

  // On the strand: the first stream of the next session that opened one. Fails once `close` ran.
  asio::awaitable<corbel::types::Result<StreamPtr>> accept() override;
  // From any thread: no more sessions are accepted, and those not yet taken are closed. The socket
  // stays open for the sessions already accepted, and closes after the last of them, or with the
  // listener.
  corbel::types::Status close() override;
  std::string addr() const override { return addr_; }

 private:
  template <typename Listener>
  friend void receiveInto(quicSocket& socket, const std::shared_ptr<Listener>& listener);
  void datagram(std::span<const std::uint8_t> sealed, const asio::ip::udp::endpoint& from,
                const asio::ip::address& to);
  // A session for the first data segment of a new conversation from `from` to our address `to`,
  // within the bounds.
  std::shared_ptr<kcpSession> create(std::uint32_t conv, const asio::ip::udp::endpoint& from,
                                     const asio::ip::address& to);
  void batchEnd();
  void waitedTooLong(kcpSession* session);
  void closeSocketWhenIdle();

  void heard(kcpSession&) override {}
  void streamArrived(kcpSession& session) override;
  void ended(kcpSession& session) override;

  const std::shared_ptr<quicSocket> socket_;
  const std::unique_ptr<kcp::datagramSealer> opener_;
  const kcpSealerFactory sealers_;
  const kcpSettings settings_;
  const std::string addr_;

  // On the strand only.
  std::map<asio::ip::udp::endpoint, std::shared_ptr<kcpSession>> sessions_;
  pendingAccepts<kcpSession> pending_;
  std::vector<std::shared_ptr<kcpSession>> dirty_;  // received datagrams in this batch
  std::vector<std::uint8_t> opened_;
};

}  // namespace ostrelld::core
