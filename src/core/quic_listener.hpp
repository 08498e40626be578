// A QUIC listener: one UDP socket, the connections accepted on it found by connection ID, and the
// streams they open handed to the accept loop. Everything but `close` runs on the socket's strand.
#pragma once

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/core/link_protocol.hpp"
#include "src/core/quic_connection.hpp"
#include "src/core/udp_listener.hpp"

namespace ostrelld::core {

class linkQUICListener final : public transportListener,
                               public quicConnectionOwner,
                               public std::enable_shared_from_this<linkQUICListener> {
 public:
  linkQUICListener(std::shared_ptr<quicSocket> socket, std::shared_ptr<const quicIdentity> identity,
                   quicSettings settings);
  // Closes the socket: connections still open then hear nothing more.
  ~linkQUICListener() override;

  // On the strand: starts receiving.
  void start();

  // On the strand. Fails once `close` ran.
  asio::awaitable<corbel::types::Result<StreamPtr>> accept() override;
  // From any thread: no more connections are accepted, and those not yet taken are closed. The
  // socket stays open for the links already accepted, and closes after the last of them, or with
  // the listener.
  corbel::types::Status close() override;
  std::string addr() const override { return addr_; }

 private:
  template <typename Listener>
  friend void receiveInto(quicSocket& socket, const std::shared_ptr<Listener>& listener);
  void datagram(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                const asio::ip::address& to);
  void acceptConnection(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                        const asio::ip::address& to);
  void negotiateVersion(const ngtcp2_version_cid& header, std::size_t size,
                        const asio::ip::udp::endpoint& from, const asio::ip::address& to);
  void batchEnd();
  void waitedTooLong(linkQUICStream* conn);
  void closeSocketWhenIdle();

  void cidAdded(std::span<const std::uint8_t> cid, linkQUICStream& conn) override;
  void cidRemoved(std::span<const std::uint8_t> cid) override;
  void opened(linkQUICStream& conn) override;
  void ended(linkQUICStream& conn) override;

  const std::shared_ptr<quicSocket> socket_;
  const std::shared_ptr<const quicIdentity> identity_;
  const quicSettings settings_;
  const std::string addr_;
  linkQUICStream::ResetSecret resetSecret_{};

  // On the strand only.
  std::map<linkQUICStream*, std::shared_ptr<linkQUICStream>> conns_;
  // Looked up by a view of each packet's connection ID, without making a key string per packet.
  struct cidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const noexcept {
      return std::hash<std::string_view>{}(cid);
    }
  };
  std::unordered_map<std::string, linkQUICStream*, cidHash, std::equal_to<>> byCid_;
  pendingAccepts<linkQUICStream> pending_;
  std::vector<std::shared_ptr<linkQUICStream>> dirty_;  // received packets in this batch
};

}  // namespace ostrelld::core
