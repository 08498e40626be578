// One QUIC connection carrying one link: its first bidirectional stream is the link's byte stream.
//
// Threading: the connection lives on one strand, its socket's (a dial's own socket, or the
// listener's socket shared by every connection accepted on it). Every ngtcp2 and GnuTLS call for
// the connection, its expiry timer, the stream operations and the socket I/O run there, so
// ngtcp2's objects are never touched by two threads. Callers of the stream post to the strand as
// for every other link.
//
// Life: handshake, then the stream (opened by the dialler; awaited by the listener), then the
// close of the stream's sending side (FIN). Once the stream has ended both ways, or `closeLinger`
// after the local close, the connection closes with application error 1; it then lingers for three
// probe time-outs, answering the peer with its closing packet, before it is gone.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corbel/actor/strand_stream.hpp"
#include "src/core/quic_identity.hpp"
#include "src/core/quic_settings.hpp"
#include "src/core/quic_tokens.hpp"
#include "src/core/quic_udp.hpp"

namespace ostrelld::core {

class linkQUICStream;

// What a connection tells the dial or the listener that made it, on the strand, while the owner
// lives.
class quicConnectionOwner {
 public:
  virtual ~quicConnectionOwner() = default;
  // Packets to this connection ID belong to `conn` from now on, or no longer.
  virtual void cidAdded(std::span<const std::uint8_t> cid, linkQUICStream& conn) = 0;
  virtual void cidRemoved(std::span<const std::uint8_t> cid) = 0;
  // The stream is open (dial) or has arrived (listener).
  virtual void opened(linkQUICStream& conn) = 0;
  // The connection is gone; its stream fails from now on.
  virtual void ended(linkQUICStream& conn) = 0;
};

// How the peer closed the connection, as it said.
struct quicCloseError {
  bool application = false;  // an application's code, not a transport error
  std::uint64_t code = 0;
  std::string reason;
};

class linkQUICStream final : public corbel::actor::StrandStream {
 public:
  using udp = boost::asio::ip::udp;
  using ResetSecret = std::array<std::uint8_t, 32>;

  // A dialling connection to `remote` over `socket`, which it closes when it ends; its first
  // packets go out at once. It takes a
  // token the server gave before from `tokens`, and keeps there the ones it gives now.
  static corbel::types::Result<std::shared_ptr<linkQUICStream>> client(
      std::shared_ptr<quicSocket> socket, std::shared_ptr<const quicIdentity> identity,
      const quicSettings& settings, std::shared_ptr<quicConnectionOwner> owner,
      const std::string& serverName, const udp::endpoint& remote,
      std::shared_ptr<quicTokenStore> tokens);
  // An accepted connection, from the header of the client's first Initial packet (which the
  // caller then hands to `receive`), sent from `remote` to our address `local` (unspecified when
  // the socket does not say). Its connection IDs are `cidLength` bytes long.
  static corbel::types::Result<std::shared_ptr<linkQUICStream>> server(
      std::shared_ptr<quicSocket> socket, std::shared_ptr<const quicIdentity> identity,
      const quicSettings& settings, std::shared_ptr<quicConnectionOwner> owner,
      const ngtcp2_pkt_hd& initial, const udp::endpoint& remote,
      const boost::asio::ip::address& local, const ResetSecret& resetSecret, std::size_t cidLength);
  ~linkQUICStream() override;

  // On the strand: one datagram for this connection; `flush` answers a batch of them.
  void receive(std::span<const std::uint8_t> packet, const udp::endpoint& from);
  void flush();
  // On the strand: closes the connection with application error 1 and `reason`.
  void closeConnection(std::string reason);

  // The peer's CONNECTION_CLOSE, once one came. From any thread.
  std::optional<quicCloseError> peerClose() const;

  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remoteText_; }

  // Public for std::make_shared only.
  linkQUICStream(std::shared_ptr<quicSocket> socket, std::shared_ptr<const quicIdentity> identity,
                 const quicSettings& settings, std::shared_ptr<quicConnectionOwner> owner,
                 const udp::endpoint& remote, const boost::asio::ip::address& local = {});

 private:
  enum class phase { handshaking, open, closing, draining, gone };
  struct callbacks;

  corbel::types::Status setUp(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                              const ngtcp2_pkt_hd* initial, std::uint32_t version,
                              const std::string& serverName);

  void do_read_some(std::span<std::uint8_t> into, ReadDone done) override;
  void do_write_all(std::span<const std::uint8_t> data, WriteDone done) override;
  void do_cancel() override;
  void do_close() override;

  // The stream's events, from ngtcp2's callbacks.
  void streamOpened(std::int64_t id);
  void streamData(std::span<const std::uint8_t> data, bool fin);
  void streamAcked(std::uint64_t end);
  void streamEnded();
  void tryOpenStream();

  // Completes the waiting read or write when it can.
  void serviceRead();
  void serviceWrite();
  // Packs and sends what ngtcp2 has to send, then sets the expiry timer.
  void writePackets();
  // Sends what was made for the last address first when the packet of `size` bytes at `used`
  // goes to another; false when that packet had to be dropped.
  bool toPacketPath(const ngtcp2_path& path, std::size_t& used, std::size_t size);
  void sendOut();
  void armTimer();
  void expired();
  // A fatal ngtcp2 error: close the connection with the matching transport error.
  void fail(int liberr);
  void closeWith(const ngtcp2_connection_close_error& error);
  void startDraining();
  void lingerThenEnd();
  // Releases ngtcp2 and TLS, fails the stream with `why`, and tells the owner.
  void end(boost::system::error_code why);

  std::shared_ptr<quicSocket> socket_;
  std::shared_ptr<const quicIdentity> identity_;
  const quicSettings settings_;
  // Weak, as the owner holds its connections: no cycle outlives the loop.
  std::weak_ptr<quicConnectionOwner> owner_;
  bool ownsSocket_ = false;  // a dial's, closed with the connection
  udp::endpoint remote_;     // where packets go: the address ngtcp2 last sent to
  // Where they leave from: the address the client sent to, on a socket bound to every address.
  const boost::asio::ip::address source_;
  const std::string local_, remoteText_;
  ResetSecret resetSecret_{};
  std::shared_ptr<quicTokenStore> tokens_;  // a dial's
  quicTokenStore::Token token_;             // given to ngtcp2 for this dial

  // On the strand only.
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref connRef_{};
  ngtcp2_path_storage path_{};
  phase phase_ = phase::handshaking;
  std::int64_t stream_ = -1;
  boost::system::error_code failure_;  // why the connection ended
  boost::asio::steady_timer timer_;    // ngtcp2's expiry, then the closing period
  boost::asio::steady_timer linger_;   // after the local close
  bool timerArmed_ = false;
  std::uint64_t timerGeneration_ = 0;  // a wait that is no longer the latest ends quietly
  std::string closeReason_;            // ngtcp2 keeps a pointer to it until the close is written
  std::vector<std::uint8_t> closePacket_;
  std::uint64_t packetsWhileClosing_ = 0;  // received since we closed

  // Received stream bytes not yet read; ngtcp2's flow control bounds them.
  std::vector<std::uint8_t> rx_;
  std::size_t rxStart_ = 0;
  bool finReceived_ = false, resetReceived_ = false;
  struct waitingRead {
    std::span<std::uint8_t> into;
    ReadDone done;
  };
  std::optional<waitingRead> read_;

  // Written bytes until the peer acknowledges them: chunks whose storage never moves, as ngtcp2
  // keeps pointers into what it sent.
  std::deque<std::vector<std::uint8_t>> tx_;
  std::uint64_t txBase_ = 0;  // stream offset of tx_.front()
  std::uint64_t txSent_ = 0;  // stream offset handed to ngtcp2
  std::uint64_t txEnd_ = 0;   // stream offset after the last written byte
  bool finQueued_ = false, finSent_ = false;
  bool sendStopped_ = false;        // the peer asked us to stop sending (STOP_SENDING)
  bool streamClosed_ = false;       // both directions ended
  std::optional<WriteDone> write_;  // held while too much is unacknowledged

  // Packets made and not yet taken by the socket.
  std::vector<std::uint8_t> out_;
  std::vector<std::size_t> outSizes_;
  bool waitingWritable_ = false;

  mutable std::mutex closeMu_;
  std::optional<quicCloseError> peerClose_;
};

}  // namespace ostrelld::core
