// The stream multiplexer over a KCP link's byte stream (version 2 of its frame format): many
// streams in one session, each with a flow-control window, and a keep-alive. Like the KCP engine it
// is a state machine without I/O or timers: the session feeds it the bytes KCP delivered, sends
// the bytes it emits, and calls `keepAlive` on its timer.
//
// A frame is an 8-byte header (version u8 = 2; command u8: 0 open, 1 close, 2 data, 3 no-op,
// 4 window update; payload length u16; stream id u32; integers little-endian) and its payload. A
// window update carries the bytes the receiver consumed so far (u32) and its window (u32). Both
// ends run in client mode: the streams a side opens have odd ids, the first being 1.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "src/core/kcp/byte_ring.hpp"

namespace ostrelld::core::kcp {

inline constexpr std::size_t kFrameHeader = 8;

struct muxSettings {
  std::size_t maxFrame = 65535;              // payload bytes of one data frame
  std::size_t streamWindow = 65536;          // what this side announces
  std::uint32_t initialPeerWindow = 262144;  // assumed until the peer's first update
  std::size_t sessionBuffer = 4 << 20;       // unread bytes of all streams; see `buffered`
  std::chrono::milliseconds keepAliveTimeout{30000};
};

class mux {
 public:
  using clock = std::chrono::steady_clock;
  using output = std::function<void(std::span<const std::uint8_t>)>;

  mux(muxSettings settings, output out, clock::time_point now);

  // Opens a stream (a frame to the peer); its id.
  std::uint32_t open();
  // The next stream the peer opened, if any.
  std::optional<std::uint32_t> accept();

  // Takes bytes of the session's stream, whole frames or not. False, for good, on a frame no peer
  // of this format sends (another version, an unknown command); the session must end then.
  bool input(std::span<const std::uint8_t> data, clock::time_point now);
  // Unread bytes of all streams: the session stops feeding `input` while this is at
  // `muxSettings::sessionBuffer` or more, which stops the KCP window and so the peer.
  std::size_t buffered() const { return buffered_; }

  // Bytes of stream `sid` ready to read; moves up to `into.size()` of them out.
  std::size_t readable(std::uint32_t sid) const;
  std::size_t read(std::uint32_t sid, std::span<std::uint8_t> into);
  // The peer closed stream `sid` (or it is unknown) and every byte of it was read.
  bool finished(std::uint32_t sid) const;

  // The peer closed stream `sid` (or it is unknown): nothing more can be sent on it.
  bool peerClosed(std::uint32_t sid) const;
  // How many bytes stream `sid` may send now, within the peer's window.
  std::size_t writable(std::uint32_t sid) const;
  // Sends up to writable(sid) bytes of `data` in data frames; how many.
  std::size_t write(std::uint32_t sid, std::span<const std::uint8_t> data);
  // Closes stream `sid` (a frame to the peer) and forgets it.
  void close(std::uint32_t sid);

  // Sends a no-op frame; false when nothing came from the peer for the keep-alive time-out.
  bool keepAlive(clock::time_point now);

 private:
  struct stream {
    byteRing received;
    bool peerClosed = false;
    std::uint32_t consumed = 0;   // bytes read, as the window updates count them
    std::uint32_t announced = 0;  // `consumed` as last announced
    bool readAny = false;
    std::uint32_t sent = 0;          // bytes sent
    std::uint32_t peerConsumed = 0;  // as the peer last announced
    std::uint32_t peerWindow = 0;
  };

  void emit(std::uint8_t cmd, std::uint32_t sid, std::span<const std::uint8_t> payload);
  // A piece of the current frame's payload as it comes, and the end of the frame.
  void payloadPiece(std::span<const std::uint8_t> piece);
  void frameEnded();
  stream* find(std::uint32_t sid);
  const stream* find(std::uint32_t sid) const;

  const muxSettings settings_;
  const output out_;
  std::map<std::uint32_t, stream> streams_;
  std::deque<std::uint32_t> accepted_;
  std::uint32_t nextId_ = 1;
  std::size_t buffered_ = 0;
  std::vector<std::uint8_t> scratch_;  // frames on their way out

  // The frame being read: its header, then its payload (data goes to the stream as it comes).
  std::array<std::uint8_t, kFrameHeader> header_{};
  std::size_t headerFill_ = 0;
  std::size_t payloadLeft_ = 0;
  std::vector<std::uint8_t> control_;  // a window update's payload
  clock::time_point lastHeard_;
};

}  // namespace ostrelld::core::kcp
