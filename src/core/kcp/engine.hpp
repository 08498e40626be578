// The KCP protocol of a link: reliable, ordered delivery of a byte stream in segments over
// datagrams that may be lost, duplicated or reordered. This is the engine alone, without I/O or
// timers: the session feeds it datagrams and the time, calls `flush` when `check` says, and sends
// what `flush` and `input` emit.
//
// A segment is a 24-byte header (all little-endian: conversation id u32, command u8, fragment u8,
// window u16, timestamp u32, sequence number u32, unacknowledged number u32, length u32) and its
// data. Commands: 81 data, 82 acknowledgement, 83 window probe, 84 window answer. The engine runs
// in stream mode (data is one byte stream; fragment always 0), with the settings of a link: no
// delay (minimum retransmission time-out 30 ms, a time-out adds half the base time-out), fast
// resend after 2 later acknowledgements, no congestion control, acknowledgements sent at once,
// windows of 128 segments sending and 512 receiving.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace ostrelld::core::kcp {

inline constexpr std::size_t kSegmentHeader = 24;

struct engineSettings {
  std::size_t mtu = 1314;       // the KCP bytes of one datagram
  std::uint32_t interval = 10;  // ms between flushes
  std::uint32_t minRto = 30;
  std::uint32_t fastResend = 2;
  std::uint32_t sendWindow = 128;
  std::uint32_t receiveWindow = 512;
  std::uint32_t probeWait = 7000;  // ms before asking a peer whose window is closed
};

class engine {
 public:
  // Receives each datagram's KCP bytes: `datagram` spans the whole buffer, the bytes starting at
  // the headroom given to the engine and followed by room for the tailroom.
  using output = std::function<void(std::span<std::uint8_t> datagram, std::size_t length)>;

  engine(std::uint32_t conv, engineSettings settings, std::size_t headroom, std::size_t tailroom,
         output out);

  std::uint32_t conv() const { return conv_; }
  std::size_t mss() const { return settings_.mtu - kSegmentHeader; }

  // Queues bytes to send; they go out on the following flushes as the window allows.
  void send(std::span<const std::uint8_t> data);
  // Segments queued or in flight: a writer waits while this is high.
  std::size_t waiting() const;

  // Takes one datagram's KCP bytes. False when they are not well-formed segments of this
  // conversation (what came before the fault is kept). Acknowledgements go out at once; flush
  // afterwards to send what the acknowledgements let into the window.
  bool input(std::span<const std::uint8_t> data, std::uint32_t now);

  // Bytes ready in order.
  std::size_t readable() const;
  // Moves up to `into.size()` ready bytes out; their count.
  std::size_t recv(std::span<std::uint8_t> into);

  // Sends what is due: acknowledgements, window probes and answers, new segments and resends.
  void flush(std::uint32_t now);
  // When `flush` must run next: now for a window answer, else for a resend or a window probe;
  // nothing while no segment is in flight and nothing waits, so that an idle link needs no timer.
  // New bytes go out on the flush the sender makes after `send`.
  std::optional<std::uint32_t> check(std::uint32_t now) const;

 private:
  struct segment {
    std::uint32_t sn = 0;
    std::uint32_t ts = 0;
    std::uint32_t resendAt = 0;
    std::uint32_t rto = 0;
    std::uint32_t fastAcks = 0;
    std::uint32_t transmits = 0;  // 0: not sent yet
    bool used = false;
    std::vector<std::uint8_t> data;  // capacity kept for reuse
  };
  struct header {
    std::uint8_t cmd = 0;
    std::uint16_t wnd = 0;
    std::uint32_t ts = 0, sn = 0, una = 0, len = 0;
  };

  segment& sendSlot(std::uint32_t sn) { return sendBuf_[sn % sendBuf_.size()]; }
  segment& receiveSlot(std::uint32_t sn) { return receiveBuf_[sn % receiveBuf_.size()]; }
  void acknowledged(std::uint32_t sn);
  void acknowledgedBelow(std::uint32_t una);
  void measureRtt(std::uint32_t rtt);
  void received(const header& h, std::span<const std::uint8_t> data);
  std::uint16_t freeWindow() const;
  // Appends one segment to the datagram being built, sending it first if the segment does not fit.
  void emit(const header& h, std::span<const std::uint8_t> data);
  void emitControl(std::uint8_t cmd, std::uint32_t ts, std::uint32_t sn);
  void sendDatagram();
  void emitAcks();
  std::size_t pendingBytes() const { return pending_.size() - pendingFrom_; }

  const std::uint32_t conv_;
  const engineSettings settings_;
  const std::size_t headroom_;
  const output out_;
  std::vector<std::uint8_t> datagram_;
  std::size_t datagramLength_ = 0;  // KCP bytes in `datagram_`

  // Sending.
  std::vector<std::uint8_t> pending_;  // bytes not yet in a segment, from `pendingFrom_` on
  std::size_t pendingFrom_ = 0;
  std::vector<segment> sendBuf_;  // segments in flight, by sequence number
  std::uint32_t sendUna_ = 0;     // the oldest unacknowledged
  std::uint32_t sendNext_ = 0;
  std::uint32_t remoteWindow_;
  std::uint32_t srtt_ = 0, rttVar_ = 0, rto_ = 200;
  std::uint32_t probeAt_ = 0, probeWait_ = 0;  // asking a closed window
  bool askWindow_ = false;
  bool tellWindow_ = false;

  // Receiving: slots by sequence number, ready from `readSn_` to `receiveNext_`, then out of order.
  std::vector<segment> receiveBuf_;
  std::uint32_t readSn_ = 0;
  std::size_t readOffset_ = 0;  // into the segment at `readSn_`
  std::uint32_t receiveNext_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // sn, ts to acknowledge

  std::size_t readyBytes_ = 0;
};

}  // namespace ostrelld::core::kcp
