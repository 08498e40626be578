// One KCP session over UDP and the streams of its multiplexer. Going out, a stream's bytes become
// multiplexer frames, the KCP engine cuts them into segments, each flush of the engine becomes an
// FEC data packet (with 4 parity packets after every 8th), and each packet is sealed into one
// datagram. Coming in, the same in reverse.
//
// Threading: the session lives on one strand, its socket's (a dial's own socket, or the listener's
// socket shared by every session accepted on it). The layers, the timer, the streams' operations
// and the socket I/O all run there; callers of a stream post to it as for every other link.
//
// Timers: one per session, set for the engine's next resend and the next keep-alive, so an idle
// session wakes only to send its no-op frame. Life: the session ends when the peer is silent for
// the keep-alive time-out, when the peer breaks the multiplexer's format, when its owner closes it,
// or, once its last stream is closed, when the peer has acknowledged everything (at the latest
// after the close linger).
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corbel/actor/strand_stream.hpp"
#include "src/core/kcp/datagram_sealer.hpp"
#include "src/core/kcp/engine.hpp"
#include "src/core/kcp/fec.hpp"
#include "src/core/kcp/mux.hpp"
#include "src/core/kcp_settings.hpp"
#include "src/core/quic_udp.hpp"

namespace ostrelld::core {

class kcpSession;
class kcpStream;

// Makes the sealer of one session.
using kcpSealerFactory =
    std::function<corbel::types::Result<std::unique_ptr<kcp::datagramSealer>>()>;

// What a session tells the dial or the listener that made it, on the strand, while the owner lives.
class kcpSessionOwner {
 public:
  virtual ~kcpSessionOwner() = default;
  // A first well-formed segment of this conversation came: the peer speaks our KCP and seals.
  virtual void heard(kcpSession& session) = 0;
  // The peer opened a stream, which `acceptStream` gives.
  virtual void streamArrived(kcpSession& session) = 0;
  // The session is over; its streams fail once their buffered bytes are read.
  virtual void ended(kcpSession& session) = 0;
};

class kcpSession final : public std::enable_shared_from_this<kcpSession> {
 public:
  using udp = boost::asio::ip::udp;
  using clock = std::chrono::steady_clock;

  // A session with `remote` over `socket` (closed with the session when `ownsSocket`), in
  // conversation `conv`. On a socket bound to every address, `local` is the address the peer sends
  // to, where datagrams leave from; else unspecified.
  static corbel::types::Result<std::shared_ptr<kcpSession>> make(
      std::shared_ptr<quicSocket> socket, const udp::endpoint& remote,
      const boost::asio::ip::address& local, std::uint32_t conv, const kcpSealerFactory& sealer,
      const kcpSettings& settings, std::weak_ptr<kcpSessionOwner> owner, bool ownsSocket);

  // On the strand: a datagram of the peer, still sealed (a dial, whose socket is its own).
  void datagram(std::span<const std::uint8_t> sealed);
  // On the strand: an FEC packet of the peer, already opened (the listener opens each datagram to
  // find its session).
  void receive(std::span<const std::uint8_t> packet);
  // On the strand, after a batch of datagrams or any other change: moves received bytes up to the
  // streams, completes what the streams wait for, sends what is due and sets the timer.
  void service();

  // On the strand: opens a stream of our own, or takes the next stream the peer opened (null when
  // none waits). Null once the session has ended.
  std::shared_ptr<kcpStream> openStream();
  std::shared_ptr<kcpStream> acceptStream();
  // On the strand: ends the session at once; its streams fail.
  void close();

  std::uint32_t conv() const { return conv_; }
  const udp::endpoint& remote() const { return remote_; }
  bool ended() const { return ended_; }
  // Data packets the FEC decoder rebuilt from parity, for tests and statistics. From any thread.
  std::uint64_t recovered() const { return recovered_.load(std::memory_order_relaxed); }

  // Public for std::make_shared only.
  kcpSession(std::shared_ptr<quicSocket> socket, const udp::endpoint& remote,
             const boost::asio::ip::address& local, std::uint32_t conv,
             std::unique_ptr<kcp::datagramSealer> sealer, const kcpSettings& settings,
             std::weak_ptr<kcpSessionOwner> owner, bool ownsSocket);

 private:
  friend class kcpStream;

  std::uint32_t millis(clock::time_point at) const;
  // The engine's output: one datagram's KCP bytes become a data packet, maybe followed by parity.
  void output(std::span<std::uint8_t> datagram, std::size_t length);
  void queue(std::span<const std::uint8_t> packet);
  void sendOut();
  // KCP bytes to the multiplexer, while its buffer has room; false when the peer broke its format.
  bool feedMux(clock::time_point now);
  void takeArrivals();
  void serveStreams();
  void armTimer(clock::time_point now);
  void expired();
  // A stream's operations, on the strand.
  void streamClosed(std::uint32_t sid);
  void end(boost::system::error_code why);

  const std::shared_ptr<quicSocket> socket_;
  const udp::endpoint remote_;
  const boost::asio::ip::address source_;
  const std::uint32_t conv_;
  const std::unique_ptr<kcp::datagramSealer> sealer_;
  const kcpSettings settings_;
  std::weak_ptr<kcpSessionOwner> owner_;
  const bool ownsSocket_;
  const std::string local_, remoteText_;
  const clock::time_point epoch_ = clock::now();

  // On the strand only.
  kcp::fecEncoder encoder_;
  kcp::fecDecoder decoder_;
  kcp::engine engine_;
  kcp::mux mux_;
  std::map<std::uint32_t, std::weak_ptr<kcpStream>> streams_;
  std::deque<std::uint32_t> arrived_;  // opened by the peer, not yet accepted
  std::vector<std::shared_ptr<kcpStream>> serving_;
  bool heard_ = false;
  bool ended_ = false;
  boost::system::error_code failure_;
  std::optional<clock::time_point> lingerUntil_;  // the last stream is closed
  clock::time_point keepAliveAt_;
  boost::asio::steady_timer timer_;
  std::optional<clock::time_point> timerAt_;
  std::uint64_t timerGeneration_ = 0;
  std::vector<std::uint8_t> opened_;   // a datagram being opened
  std::vector<std::uint8_t> scratch_;  // KCP bytes on their way to the multiplexer
  // Sealed datagrams not yet taken by the socket.
  std::vector<std::uint8_t> out_;
  std::vector<std::size_t> outSizes_;
  bool waitingWritable_ = false;

  std::atomic<std::uint64_t> recovered_{0};
};

// One stream of a session; a link's connection is the first stream of its session.
class kcpStream final : public corbel::actor::StrandStream {
 public:
  kcpStream(std::shared_ptr<kcpSession> session, std::uint32_t sid);
  // A stream dropped without a close is closed all the same.
  ~kcpStream() override;

  std::uint32_t id() const { return sid_; }
  const std::shared_ptr<kcpSession>& session() const { return session_; }
  std::string local_address() const override { return session_->local_; }
  std::string remote_address() const override { return session_->remoteText_; }

 private:
  friend class kcpSession;

  void do_read_some(std::span<std::uint8_t> into, ReadDone done) override;
  void do_write_all(std::span<const std::uint8_t> data, WriteDone done) override;
  void do_cancel() override;
  void do_close() override;
  // Completes the waiting read and write when they can be.
  void serve();
  void serveRead();
  void serveWrite();

  const std::shared_ptr<kcpSession> session_;
  const std::uint32_t sid_;
  bool closed_ = false;
  struct waitingRead {
    std::span<std::uint8_t> into;
    ReadDone done;
  };
  struct waitingWrite {
    std::span<const std::uint8_t> data;
    WriteDone done;
  };
  std::optional<waitingRead> read_;
  std::optional<waitingWrite> write_;
};

}  // namespace ostrelld::core
