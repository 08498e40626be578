/*
 * Cuts a byte stream into numbered segments and puts it together again at the other end. On the
 * sending side, send queues bytes, flush moves them into sendBuf_ and sends or resends them, and
 * input frees them as acknowledgements arrive. On the receiving side, input files segments in
 * receiveBuf_ by number, and recv copies the ordered ones out, which reopens the window. Both
 * sides build their output in one datagram buffer through emit, and sendDatagram hands it to out_.
 */
#include "src/core/kcp/engine.hpp"

#include <algorithm>
#include <utility>

#include "corbel/types/fatal.hpp"
#include "src/core/kcp/little_endian.hpp"

namespace ostrelld::core::kcp {
namespace {

constexpr std::uint8_t kPush = 81;
constexpr std::uint8_t kAck = 82;
constexpr std::uint8_t kAskWindow = 83;
constexpr std::uint8_t kTellWindow = 84;
constexpr std::uint32_t kMaxRto = 60000;
constexpr std::uint32_t kMaxProbeWait = 120000;

// Sequence numbers and times wrap: `a` comes before `b` when the difference is negative.
std::int32_t before(std::uint32_t a, std::uint32_t b) {
  // For example, 0xFFFFFFFF against 1 gives -2, so a number just past the wrap still counts as
  // later. This holds while the two are less than 2^31 apart.
  return static_cast<std::int32_t>(a - b);
}

}  // namespace

engine::engine(std::uint32_t conv, engineSettings settings, std::size_t headroom,
               std::size_t tailroom, output out)
    : conv_(conv),
      settings_(settings),
      headroom_(headroom),
      out_(std::move(out)),
      datagram_(headroom + settings.mtu + tailroom),
      sendBuf_(settings.sendWindow),
      remoteWindow_(settings.sendWindow),
      receiveBuf_(settings.receiveWindow) {
  // An mtu no larger than the header would leave mss() zero or wrapped, and waiting() divides by
  // it. Slots are picked modulo the window sizes, so neither may be zero, and the receive window
  // must fit the header's 16-bit field.
  if (settings.mtu <= kSegmentHeader || settings.sendWindow == 0 || settings.receiveWindow == 0 ||
      settings.receiveWindow > 0xFFFF) {
    corbel::types::fatal("KCP settings out of range");
  }
}

void engine::send(std::span<const std::uint8_t> data) {
  // Used-up bytes are dropped only once they make up half of the buffer, so that small flushes do
  // not each move the rest: with 1000 bytes, 400 used stay and 600 used go.
  if (pendingFrom_ > 0 && pendingFrom_ >= pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingFrom_));
    pendingFrom_ = 0;
  }
  pending_.insert(pending_.end(), data.begin(), data.end());
}

std::size_t engine::waiting() const {
  // Counts the whole span from the oldest unacknowledged segment, even those in it acknowledged
  // out of turn, and rounds the queue up: with an mss of 1290, 1291 bytes are two segments.
  return (sendNext_ - sendUna_) + (pendingBytes() + mss() - 1) / mss();
}

bool engine::input(std::span<const std::uint8_t> data, std::uint32_t now) {
  bool ok = true;
  bool anyAck = false;
  std::uint32_t maxAck = 0;
  while (data.size() >= kSegmentHeader) {
    const std::uint8_t* p = data.data();
    header h;
    h.cmd = p[4];
    h.wnd = static_cast<std::uint16_t>(p[6] | p[7] << 8);
    h.ts = readU32(p + 8);
    h.sn = readU32(p + 12);
    h.una = readU32(p + 16);
    h.len = readU32(p + 20);
    if (readU32(p) != conv_ || h.cmd < kPush || h.cmd > kTellWindow ||
        h.len > data.size() - kSegmentHeader) {
      ok = false;
      break;
    }
    const auto payload = data.subspan(kSegmentHeader, h.len);
    data = data.subspan(kSegmentHeader + h.len);

    // Every command carries the peer's window and the number below which it has everything, so
    // both are taken before the command is looked at.
    remoteWindow_ = h.wnd;
    acknowledgedBelow(h.una);
    switch (h.cmd) {
      case kAck:
        if (before(now, h.ts) >= 0) measureRtt(now - h.ts);
        acknowledged(h.sn);
        if (!anyAck || before(h.sn, maxAck) > 0) maxAck = h.sn;
        anyAck = true;
        break;
      // The window starts at the first unread segment: with readSn_ 10 and a window of 512, number
      // 521 is taken and 522 is dropped without an acknowledgement, so the peer has to send it
      // again.
      case kPush:
        // Anything the window holds is acknowledged, a duplicate too: its acknowledgement was lost.
        if (before(h.sn, readSn_ + settings_.receiveWindow) < 0) {
          acks_.emplace_back(h.sn, h.ts);
          if (before(h.sn, receiveNext_) >= 0) received(h, payload);
        }
        break;
      case kAskWindow:
        tellWindow_ = true;
        break;
      default:  // a window answer: its window is all it says
        break;
    }
  }
  if (anyAck) {
    // Counts once per datagram, however many acknowledgements it held. With 5, 6 and 7 in flight,
    // an acknowledgement of 7 adds one to 5 and 6; when the count reaches fastResend, flush
    // resends them without waiting for the time-out.
    for (std::uint32_t sn = sendUna_; sn != sendNext_; ++sn) {
      segment& s = sendSlot(sn);
      if (s.used && before(sn, maxAck) < 0) ++s.fastAcks;
    }
  }
  if (!acks_.empty()) {
    emitAcks();
    sendDatagram();
  }
  // A tail shorter than a header also counts as malformed.
  return ok && data.empty();
}

void engine::acknowledged(std::uint32_t sn) {
  // A number outside the flight must not reach sendSlot, which works modulo the window and would
  // free another segment's slot.
  if (before(sn, sendUna_) < 0 || before(sn, sendNext_) >= 0) return;
  sendSlot(sn).used = false;
  while (sendUna_ != sendNext_ && !sendSlot(sendUna_).used) ++sendUna_;
}

void engine::acknowledgedBelow(std::uint32_t una) {
  // What a peer says it has beyond what was sent is not believed.
  while (sendUna_ != sendNext_ && before(sendUna_, una) < 0) sendSlot(sendUna_++).used = false;
  while (sendUna_ != sendNext_ && !sendSlot(sendUna_).used) ++sendUna_;
}

void engine::measureRtt(std::uint32_t rtt) {
  rtt = std::min(rtt, kMaxRto);
  // Zero stands for no sample yet, hence the floor of 1. A first sample of 100 gives srtt_ 100,
  // rttVar_ 50 and rto_ 300; a second of 60 gives 95, 47 and 283.
  if (srtt_ == 0) {
    srtt_ = std::max<std::uint32_t>(rtt, 1);
    rttVar_ = rtt / 2;
  } else {
    const std::uint32_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    rttVar_ = (3 * rttVar_ + delta) / 4;
    srtt_ = std::max<std::uint32_t>((7 * srtt_ + rtt) / 8, 1);
  }
  rto_ = std::clamp(srtt_ + std::max(settings_.interval, 4 * rttVar_), settings_.minRto, kMaxRto);
}

void engine::received(const header& h, std::span<const std::uint8_t> data) {
  segment& s = receiveSlot(h.sn);
  if (s.used) return;  // a duplicate
  s.used = true;
  s.sn = h.sn;
  s.data.assign(data.begin(), data.end());
  // Moves over the whole run that the new segment completes: if 3 was missing and 4 and 5 are
  // held, receiveNext_ goes to 6. The window test stops the walk before it comes round to unread
  // slots.
  while (receiveSlot(receiveNext_).used && receiveSlot(receiveNext_).sn == receiveNext_ &&
         receiveNext_ - readSn_ < settings_.receiveWindow) {
    readyBytes_ += receiveSlot(receiveNext_).data.size();
    ++receiveNext_;
  }
}

std::size_t engine::readable() const {
  // recv lowers readyBytes_ only when a segment is used up, so the part already read from the
  // current one is taken off here.
  return readyBytes_ - readOffset_;
}

std::size_t engine::recv(std::span<std::uint8_t> into) {
  const bool wasClosed = freeWindow() == 0;
  std::size_t n = 0;
  while (n < into.size() && readSn_ != receiveNext_) {
    segment& s = receiveSlot(readSn_);
    const std::size_t take = std::min(s.data.size() - readOffset_, into.size() - n);
    std::copy_n(s.data.begin() + static_cast<std::ptrdiff_t>(readOffset_), take, into.begin() + n);
    n += take;
    readOffset_ += take;
    if (readOffset_ == s.data.size()) {
      readyBytes_ -= s.data.size();
      s.used = false;
      ++readSn_;
      readOffset_ = 0;
    }
  }
  // A peer that saw the window closed learns at once that it opened again.
  if (wasClosed && freeWindow() > 0) tellWindow_ = true;
  return n;
}

std::uint16_t engine::freeWindow() const {
  // Only ordered, unread segments take up window; those held out of order do not lower it.
  return static_cast<std::uint16_t>(settings_.receiveWindow - (receiveNext_ - readSn_));
}

void engine::flush(std::uint32_t now) {
  emitAcks();

  if (remoteWindow_ == 0) {
    // The first flush that sees the window closed only starts the timer. Later ones ask when it is
    // due and lengthen the wait by half: 7000, 10500, 15750 ms, up to the limit.
    if (probeWait_ == 0) {
      probeWait_ = settings_.probeWait;
      probeAt_ = now + probeWait_;
    } else if (before(now, probeAt_) >= 0) {
      probeWait_ = std::min(probeWait_ + probeWait_ / 2, kMaxProbeWait);
      probeAt_ = now + probeWait_;
      askWindow_ = true;
    }
  } else {
    probeWait_ = 0;
  }
  if (std::exchange(askWindow_, false)) emitControl(kAskWindow, now, 0);
  if (std::exchange(tellWindow_, false)) emitControl(kTellWindow, now, 0);

  // The limit by sendWindow also keeps a new segment out of a slot still in flight, as sendBuf_
  // has just that many. A closed window stops new segments but not the resends below.
  const std::uint32_t window = std::min(settings_.sendWindow, remoteWindow_);
  while (pendingBytes() > 0 && before(sendNext_, sendUna_ + window) < 0) {
    segment& s = sendSlot(sendNext_);
    const std::size_t take = std::min(mss(), pendingBytes());
    const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(pendingFrom_);
    s.data.assign(from, from + static_cast<std::ptrdiff_t>(take));
    pendingFrom_ += take;
    s.sn = sendNext_++;
    s.used = true;
    s.transmits = 0;
    s.fastAcks = 0;
  }

  for (std::uint32_t sn = sendUna_; sn != sendNext_; ++sn) {
    segment& s = sendSlot(sn);
    if (!s.used) continue;
    // A segment goes out when it is new, timed out or passed over often enough. With rto_ at 200,
    // its time-outs run 200, 300, 400; a fast resend restarts the clock but keeps the time-out.
    if (s.transmits == 0) {
      s.rto = rto_;
    } else if (before(now, s.resendAt) >= 0) {
      s.rto = std::min(s.rto + rto_ / 2, kMaxRto);
    } else if (s.fastAcks >= settings_.fastResend) {
      s.fastAcks = 0;
    } else {
      continue;
    }
    ++s.transmits;
    s.ts = now;
    s.resendAt = now + s.rto;
    emit({kPush, freeWindow(), now, sn, receiveNext_, static_cast<std::uint32_t>(s.data.size())},
         s.data);
  }
  sendDatagram();
}

std::optional<std::uint32_t> engine::check(std::uint32_t now) const {
  if (tellWindow_ || askWindow_ || !acks_.empty()) return now;
  std::optional<std::uint32_t> next;
  const auto earlier = [&next](std::uint32_t at) {
    if (!next || before(at, *next) < 0) next = at;
  };
  for (std::uint32_t sn = sendUna_; sn != sendNext_; ++sn) {
    const segment& s = sendBuf_[sn % sendBuf_.size()];
    if (s.used) earlier(s.resendAt);
  }
  if (remoteWindow_ == 0 && probeWait_ != 0) earlier(probeAt_);
  return next;
}

void engine::emit(const header& h, std::span<const std::uint8_t> data) {
  // Data is at most mss() long, so a segment fits an emptied datagram: 24 + 1290 = 1314.
  if (datagramLength_ + kSegmentHeader + data.size() > settings_.mtu) sendDatagram();
  std::uint8_t* p = datagram_.data() + headroom_ + datagramLength_;
  writeU32(p, conv_);
  p[4] = h.cmd;
  p[5] = 0;  // stream mode: never a fragment
  p[6] = static_cast<std::uint8_t>(h.wnd);
  p[7] = static_cast<std::uint8_t>(h.wnd >> 8);
  writeU32(p + 8, h.ts);
  writeU32(p + 12, h.sn);
  writeU32(p + 16, h.una);
  writeU32(p + 20, h.len);
  std::copy(data.begin(), data.end(), p + kSegmentHeader);
  datagramLength_ += kSegmentHeader + data.size();
}

void engine::emitControl(std::uint8_t cmd, std::uint32_t ts, std::uint32_t sn) {
  emit({cmd, freeWindow(), ts, sn, receiveNext_, 0}, {});
}

void engine::emitAcks() {
  for (const auto& [sn, ts] : acks_) emitControl(kAck, ts, sn);
  acks_.clear();
}

void engine::sendDatagram() {
  if (datagramLength_ == 0) return;
  // The length is reset before the callback runs, and the buffer is reused by the next emit, so
  // the callback must be done with the bytes when it returns.
  out_(datagram_, std::exchange(datagramLength_, 0));
}

}  // namespace ostrelld::core::kcp
