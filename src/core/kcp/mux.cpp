/*
 * Cuts the session's incoming bytes into frames and the streams' outgoing data into frames.
 * `input` may stop anywhere in a frame and go on in the next call: data pieces go straight to
 * their stream, and the other commands act when the frame ends. `read` drains a stream and tells
 * the peer its window, `write` keeps within the window the peer told, and both send through
 * `emit`. A stream stays in the map until `close` is called here; the peer's close frame only
 * marks it.
 */
#include "src/core/kcp/mux.hpp"

#include <algorithm>

#include "src/core/kcp/little_endian.hpp"

namespace ostrelld::core::kcp {
namespace {

constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kOpen = 0;
constexpr std::uint8_t kClose = 1;
constexpr std::uint8_t kData = 2;
constexpr std::uint8_t kNoOp = 3;
constexpr std::uint8_t kWindowUpdate = 4;
constexpr std::size_t kWindowUpdateSize = 8;

}  // namespace

mux::mux(muxSettings settings, output out, clock::time_point now)
    : settings_(settings), out_(std::move(out)), lastHeard_(now) {}

std::uint32_t mux::open() {
  const std::uint32_t sid = nextId_;
  nextId_ += 2;
  streams_[sid].peerWindow = settings_.initialPeerWindow;
  emit(kOpen, sid, {});
  return sid;
}

std::optional<std::uint32_t> mux::accept() {
  while (!accepted_.empty()) {
    const std::uint32_t sid = accepted_.front();
    accepted_.pop_front();
    if (find(sid)) return sid;  // not closed meanwhile
  }
  return std::nullopt;
}

bool mux::input(std::span<const std::uint8_t> data, clock::time_point now) {
  if (!data.empty()) lastHeard_ = now;
  while (!data.empty()) {
    // The fill stays at 8 while a payload is being read, so a call that starts in mid-payload
    // skips this block.
    if (headerFill_ < kFrameHeader) {
      const std::size_t take = std::min(kFrameHeader - headerFill_, data.size());
      std::copy_n(data.begin(), take, header_.begin() + headerFill_);
      headerFill_ += take;
      data = data.subspan(take);
      if (headerFill_ < kFrameHeader) break;
      payloadLeft_ = readU16(header_.data() + 2);
      control_.clear();
      // Checking a window update's length here lets `frameEnded` read 8 bytes of `control_`
      // without a check of its own.
      if (header_[0] != kVersion || header_[1] > kWindowUpdate ||
          (header_[1] == kWindowUpdate && payloadLeft_ != kWindowUpdateSize)) {
        return false;
      }
    }
    // This runs even when the header used up `data`: a frame without payload, such as an open,
    // must end now and not wait for the next bytes.
    const std::size_t take = std::min(payloadLeft_, data.size());
    payloadPiece(data.first(take));
    payloadLeft_ -= take;
    data = data.subspan(take);
    if (payloadLeft_ == 0) {
      frameEnded();
      headerFill_ = 0;
    }
  }
  return true;
}

void mux::payloadPiece(std::span<const std::uint8_t> piece) {
  const std::uint32_t sid = readU32(header_.data() + 4);
  if (header_[1] == kData) {
    // Data of a stream that is not open (any more) is dropped.
    if (stream* s = find(sid)) {
      s->received.append(piece);
      buffered_ += piece.size();
    }
  } else if (header_[1] == kWindowUpdate) {
    control_.insert(control_.end(), piece.begin(), piece.end());
  }
  // What other frames carry means nothing: skipped.
}

void mux::frameEnded() {
  const std::uint32_t sid = readU32(header_.data() + 4);
  stream* s = find(sid);
  switch (header_[1]) {
    case kOpen:
      // An open for a known id changes nothing, so the stream keeps its unread bytes and counts.
      if (!s) {
        streams_[sid].peerWindow = settings_.initialPeerWindow;
        accepted_.push_back(sid);
      }
      break;
    case kClose:
      // The stream stays in the map, so what arrived before the close can still be read.
      if (s) s->peerClosed = true;
      break;
    case kWindowUpdate:
      if (s) {
        s->peerConsumed = readU32(control_.data());
        s->peerWindow = readU32(control_.data() + 4);
      }
      break;
    default:  // data went to its stream; a no-op is only heard
      break;
  }
}

std::size_t mux::readable(std::uint32_t sid) const {
  const stream* s = find(sid);
  return s ? s->received.size() : 0;
}

std::size_t mux::read(std::uint32_t sid, std::span<std::uint8_t> into) {
  stream* s = find(sid);
  if (!s) return 0;
  const std::size_t n = s->received.take(into);
  // Room for what a peer like us sends before it hears our window (more than the window) stays
  // allocated; room that a larger burst took does not.
  s->received.trim(std::max<std::size_t>(settings_.initialPeerWindow, settings_.streamWindow));
  buffered_ -= n;
  s->consumed += static_cast<std::uint32_t>(n);
  // The first read, and then every half window, tells the peer what it may send.
  if (n > 0 && (!s->readAny || s->consumed - s->announced >= settings_.streamWindow / 2)) {
    // With the default window of 65536, an update goes out once 32768 or more bytes were read
    // since the last one, which spares a frame for each small read.
    s->readAny = true;
    s->announced = s->consumed;
    std::array<std::uint8_t, kWindowUpdateSize> update{};
    writeU32(update.data(), s->consumed);
    writeU32(update.data() + 4, static_cast<std::uint32_t>(settings_.streamWindow));
    emit(kWindowUpdate, sid, update);
  }
  return n;
}

bool mux::finished(std::uint32_t sid) const {
  const stream* s = find(sid);
  return !s || (s->peerClosed && s->received.empty());
}

bool mux::peerClosed(std::uint32_t sid) const {
  const stream* s = find(sid);
  return !s || s->peerClosed;
}

std::size_t mux::writable(std::uint32_t sid) const {
  const stream* s = find(sid);
  if (!s || s->peerClosed) return 0;
  // Both counts wrap at 2^32 and the unsigned difference stays right: 5 sent and 4294967290
  // consumed leave 11 in flight. The comparison below keeps a window smaller than that from
  // underflowing.
  const std::uint32_t inFlight = s->sent - s->peerConsumed;
  return inFlight >= s->peerWindow ? 0 : s->peerWindow - inFlight;
}

std::size_t mux::write(std::uint32_t sid, std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), writable(sid));
  for (std::size_t at = 0; at < n;) {
    // `maxFrame` must be above 0, or the loop would not advance, and at most 65535, as the
    // header's length is a u16. With that default, 150000 bytes go out as 65535, 65535 and 18930.
    const std::size_t take = std::min(n - at, settings_.maxFrame);
    emit(kData, sid, data.subspan(at, take));
    at += take;
  }
  if (n > 0) find(sid)->sent += static_cast<std::uint32_t>(n);
  return n;
}

void mux::close(std::uint32_t sid) {
  const auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  // Unread bytes leave the total with their stream; left in, they would hold back the session's
  // input for good.
  buffered_ -= it->second.received.size();
  streams_.erase(it);
  emit(kClose, sid, {});
}

bool mux::keepAlive(clock::time_point now) {
  // Any bytes given to `input` restart this time-out, whatever frame they belong to, and it first
  // counts from the constructor's `now`.
  if (now - lastHeard_ >= settings_.keepAliveTimeout) return false;
  emit(kNoOp, 0, {});
  return true;
}

void mux::emit(std::uint8_t cmd, std::uint32_t sid, std::span<const std::uint8_t> payload) {
  // The buffer is reused, so the span given to `out_` holds this frame only until the next `emit`.
  scratch_.resize(kFrameHeader + payload.size());
  scratch_[0] = kVersion;
  scratch_[1] = cmd;
  writeU16(scratch_.data() + 2, static_cast<std::uint16_t>(payload.size()));
  writeU32(scratch_.data() + 4, sid);
  std::copy(payload.begin(), payload.end(), scratch_.begin() + kFrameHeader);
  out_(scratch_);
}

mux::stream* mux::find(std::uint32_t sid) {
  const auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : &it->second;
}

const mux::stream* mux::find(std::uint32_t sid) const {
  const auto it = streams_.find(sid);
  return it == streams_.end() ? nullptr : &it->second;
}

}  // namespace ostrelld::core::kcp
