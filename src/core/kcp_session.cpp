#include "src/core/kcp_session.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <numeric>

namespace ostrelld::core {

using corbel::types::Result;
namespace error = boost::asio::error;
using boost::system::error_code;

namespace {

// The whole UDP payload, so that a datagram fits common path MTUs after the IP and UDP headers.
constexpr std::size_t kDatagram = 1350;
// Segments queued or in flight beyond which a write waits: twice the send window keeps the window
// full without a deep backlog behind it.
constexpr std::size_t kSendQueue = 256;
// Sealed datagrams the socket has not taken yet; beyond this the engine's output is lost as on a
// congested path, and KCP resends it.
constexpr std::size_t kMaxQueued = 1024;
// Streams the peer opened that nobody took yet; further ones are closed at once.
constexpr std::size_t kMaxArrived = 16;
constexpr std::size_t kFeedChunk = 64 << 10;
const kcp::muxSettings kMux{};

// Completes a waiting read or write, if there is one; it leaves its slot first, so that its
// handler may start the next.
template <typename Waiting>
void complete(std::optional<Waiting>& waiting, const error_code& ec, std::size_t n = 0) {
  if (!waiting) return;
  auto done = std::move(waiting->done);
  waiting.reset();
  done(ec, n);
}

const kcp::reedSolomon& code() {
  static const kcp::reedSolomon rs;
  return rs;
}

kcp::engineSettings engineFor(const kcp::datagramSealer& sealer) {
  kcp::engineSettings settings;
  settings.mtu = kDatagram - sealer.headroom() - sealer.tailroom() - kcp::kFecDataHeader;
  return settings;
}

kcp::muxSettings muxFor(const kcpSettings& settings) {
  kcp::muxSettings out = kMux;
  out.keepAliveTimeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.keepAliveTimeout);
  return out;
}

}  // namespace

Result<std::shared_ptr<kcpSession>> kcpSession::make(
    std::shared_ptr<quicSocket> socket, const udp::endpoint& remote,
    const boost::asio::ip::address& local, std::uint32_t conv, const kcpSealerFactory& sealer,
    const kcpSettings& settings, std::weak_ptr<kcpSessionOwner> owner, bool ownsSocket) {
  auto made = sealer();
  if (!made) return made.error();
  return std::make_shared<kcpSession>(std::move(socket), remote, local, conv, std::move(*made),
                                      settings, std::move(owner), ownsSocket);
}

kcpSession::kcpSession(std::shared_ptr<quicSocket> socket, const udp::endpoint& remote,
                       const boost::asio::ip::address& local, std::uint32_t conv,
                       std::unique_ptr<kcp::datagramSealer> sealer, const kcpSettings& settings,
                       std::weak_ptr<kcpSessionOwner> owner, bool ownsSocket)
    : socket_(std::move(socket)),
      remote_(remote),
      source_(local),
      conv_(conv),
      sealer_(std::move(sealer)),
      settings_(settings),
      owner_(std::move(owner)),
      ownsSocket_(ownsSocket),
      local_(endpointText(socket_->localFor(local))),
      remoteText_(endpointText(remote)),
      encoder_(code()),
      decoder_(code()),
      engine_(conv, engineFor(*sealer_), sealer_->headroom() + kcp::kFecDataHeader,
              sealer_->tailroom(),
              [this](std::span<std::uint8_t> datagram, std::size_t length) {
                output(datagram, length);
              }),
      mux_(
          muxFor(settings), [this](std::span<const std::uint8_t> frame) { engine_.send(frame); },
          epoch_),
      keepAliveAt_(epoch_ + settings.keepAlive),
      timer_(socket_->strand()) {}

std::uint32_t kcpSession::millis(clock::time_point at) const {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at - epoch_).count());
}

// --- datagrams -----------------------------------------------------------------------------------

void kcpSession::datagram(std::span<const std::uint8_t> sealed) {
  if (ended_) return;
  opened_.assign(sealed.begin(), sealed.end());
  if (const auto packet = sealer_->open(opened_)) receive(*packet);
}

void kcpSession::receive(std::span<const std::uint8_t> packet) {
  if (ended_) return;
  const auto now = clock::now();
  const auto out = decoder_.decode(packet, now);
  const std::less<const std::uint8_t*> before;
  for (std::size_t i = 0; i < out.count; ++i) {
    const auto bytes = out.kcp[i];
    // Rebuilt bytes live in the decoder, not in the packet.
    if (before(bytes.data(), packet.data()) ||
        !before(bytes.data(), packet.data() + packet.size())) {
      recovered_.fetch_add(1, std::memory_order_relaxed);
    }
    // Segments of another conversation, or garbage, are dropped; the first good ones tell the
    // owner that the peer is there.
    if (engine_.input(bytes, millis(now)) && !heard_) {
      heard_ = true;
      if (auto owner = owner_.lock()) owner->heard(*this);
    }
  }
}

void kcpSession::output(std::span<std::uint8_t> datagram, std::size_t length) {
  const auto packet = datagram.subspan(sealer_->headroom(), kcp::kFecDataHeader + length);
  const std::size_t parity = encoder_.encode(packet, clock::now());
  queue(packet);
  for (std::size_t i = 0; i < parity; ++i) queue(encoder_.parity(i));
}

// Sealed in place, in the queue the socket sends from.
void kcpSession::queue(std::span<const std::uint8_t> packet) {
  if (outSizes_.size() >= kMaxQueued) return;
  const std::size_t head = sealer_->headroom();
  const std::size_t size = head + packet.size() + sealer_->tailroom();
  const std::size_t at = out_.size();
  out_.resize(at + size);
  std::copy(packet.begin(), packet.end(), out_.begin() + static_cast<std::ptrdiff_t>(at + head));
  sealer_->seal(std::span(out_).subspan(at, size));
  outSizes_.push_back(size);
}

// What the socket does not take now goes once it can, before anything newer.
void kcpSession::sendOut() {
  if (outSizes_.empty() || waitingWritable_) return;
  const std::size_t sent = socket_->send(remote_, out_, outSizes_, source_);
  if (sent == outSizes_.size()) {
    out_.clear();
    outSizes_.clear();
    return;
  }
  const auto sentEnd = outSizes_.begin() + static_cast<std::ptrdiff_t>(sent);
  const std::size_t bytes = std::accumulate(outSizes_.begin(), sentEnd, std::size_t{0});
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(bytes));
  outSizes_.erase(outSizes_.begin(), sentEnd);
  waitingWritable_ = true;
  socket_->whenWritable([self = shared_from_this()] {
    self->waitingWritable_ = false;
    if (!self->ended_) self->sendOut();
  });
}

// --- the session's turn --------------------------------------------------------------------------

void kcpSession::service() {
  if (ended_) return;
  const auto now = clock::now();
  if (!feedMux(now)) return end(error::connection_aborted);
  takeArrivals();
  serveStreams();
  engine_.flush(millis(now));
  sendOut();
  // Closed, and the peer has everything: the close reached it.
  if (lingerUntil_ && engine_.waiting() == 0) return end(error::eof);
  armTimer(now);
}

bool kcpSession::feedMux(clock::time_point now) {
  while (engine_.readable() > 0 && mux_.buffered() < kMux.sessionBuffer) {
    scratch_.resize(kFeedChunk);
    const std::size_t n = engine_.recv(scratch_);
    if (!mux_.input({scratch_.data(), n}, now)) return false;
  }
  return true;
}

void kcpSession::takeArrivals() {
  bool any = false;
  while (const auto sid = mux_.accept()) {
    if (arrived_.size() >= kMaxArrived) {
      mux_.close(*sid);
      continue;
    }
    arrived_.push_back(*sid);
    any = true;
  }
  if (!any) return;
  if (auto owner = owner_.lock()) owner->streamArrived(*this);
}

// A completion may close its stream, which changes the table: the streams are served from a copy
// (kept for its capacity; completions never come back into the session before they return).
void kcpSession::serveStreams() {
  for (const auto& [sid, weak] : streams_) {
    if (auto stream = weak.lock()) serving_.push_back(std::move(stream));
  }
  for (const auto& stream : serving_) stream->serve();
  serving_.clear();
}

void kcpSession::armTimer(clock::time_point now) {
  clock::time_point at = keepAliveAt_;
  if (const auto due = engine_.check(millis(now))) {
    const auto wait = static_cast<std::int32_t>(*due - millis(now));
    at = std::min(at, now + std::chrono::milliseconds(std::max(wait, 0)));
  }
  if (lingerUntil_) at = std::min(at, *lingerUntil_);
  if (timerAt_ && *timerAt_ <= at) return;  // the earlier wake sets it again
  timerAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait(
      [self = shared_from_this(), generation = ++timerGeneration_](const error_code& ec) {
        if (ec || generation != self->timerGeneration_) return;
        self->timerAt_.reset();
        self->expired();
      });
}

void kcpSession::expired() {
  if (ended_) return;
  const auto now = clock::now();
  if (lingerUntil_ && now >= *lingerUntil_) return end(error::timed_out);
  if (now >= keepAliveAt_) {
    if (!mux_.keepAlive(now)) return end(error::timed_out);
    keepAliveAt_ = now + settings_.keepAlive;
  }
  service();
}

// --- streams -------------------------------------------------------------------------------------

std::shared_ptr<kcpStream> kcpSession::openStream() {
  if (ended_ || lingerUntil_) return nullptr;
  auto stream = std::make_shared<kcpStream>(shared_from_this(), mux_.open());
  streams_[stream->id()] = stream;
  return stream;
}

std::shared_ptr<kcpStream> kcpSession::acceptStream() {
  if (ended_ || arrived_.empty()) return nullptr;
  auto stream = std::make_shared<kcpStream>(shared_from_this(), arrived_.front());
  arrived_.pop_front();
  streams_[stream->id()] = stream;
  return stream;
}

// The last stream closed: the session lingers until the peer has what was sent, the close too.
void kcpSession::streamClosed(std::uint32_t sid) {
  if (streams_.erase(sid) == 0 || ended_) return;
  mux_.close(sid);
  if (streams_.empty()) lingerUntil_ = clock::now() + settings_.closeLinger;
  service();
}

void kcpSession::close() {
  end(error::operation_aborted);
}

void kcpSession::end(error_code why) {
  if (ended_) return;
  // What KCP delivered is readable still, as far as the multiplexer makes sense of it.
  feedMux(clock::now());
  ended_ = true;
  failure_ = why;
  ++timerGeneration_;
  timer_.cancel();
  out_.clear();
  outSizes_.clear();
  serveStreams();
  if (ownsSocket_) socket_->close();
  if (auto owner = owner_.lock()) {
    owner_.reset();
    owner->ended(*this);
  }
}

// --- a stream ------------------------------------------------------------------------------------

kcpStream::kcpStream(std::shared_ptr<kcpSession> session, std::uint32_t sid)
    : StrandStream(session->socket_->strand()), session_(std::move(session)), sid_(sid) {}

kcpStream::~kcpStream() {
  boost::asio::post(session_->socket_->strand(),
                    [session = session_, sid = sid_] { session->streamClosed(sid); });
}

void kcpStream::do_read_some(std::span<std::uint8_t> into, ReadDone done) {
  read_.emplace(waitingRead{into, std::move(done)});
  serveRead();
  // What was read makes room: the session feeds on, and a window update may be due.
  session_->service();
}

void kcpStream::do_write_all(std::span<const std::uint8_t> data, WriteDone done) {
  write_.emplace(waitingWrite{data, std::move(done)});
  serveWrite();
  session_->service();
}

void kcpStream::do_cancel() {
  complete(read_, error::operation_aborted);
  complete(write_, error::operation_aborted);
}

void kcpStream::do_close() {
  do_cancel();
  if (std::exchange(closed_, true)) return;
  session_->streamClosed(sid_);
}

void kcpStream::serve() {
  serveRead();
  serveWrite();
}

// Buffered bytes first, even after the session ended: then the end of the stream, or the reason
// the session ended.
void kcpStream::serveRead() {
  if (!read_) return;
  auto& mux = session_->mux_;
  error_code ec;
  std::size_t n = 0;
  if (closed_) {
    ec = error::operation_aborted;
  } else if (mux.readable(sid_) > 0) {
    n = mux.read(sid_, read_->into);
  } else if (mux.finished(sid_)) {
    ec = error::eof;
  } else if (session_->ended_) {
    ec = session_->failure_;
  } else {
    return;
  }
  complete(read_, ec, n);
}

// A write is done once the multiplexer took all of it, within the peer's window and while the
// engine's queue is short.
void kcpStream::serveWrite() {
  if (!write_) return;
  error_code ec;
  if (closed_) {
    ec = error::operation_aborted;
  } else if (session_->ended_) {
    ec = session_->failure_;
  } else if (session_->mux_.peerClosed(sid_)) {
    ec = error::broken_pipe;
  } else {
    auto& data = write_->data;
    while (!data.empty() && session_->engine_.waiting() < kSendQueue) {
      const std::size_t n =
          session_->mux_.write(sid_, data.first(std::min(data.size(), kMux.maxFrame)));
      if (n == 0) break;
      data = data.subspan(n);
    }
    if (!data.empty()) return;
  }
  complete(write_, ec);
}

}  // namespace ostrelld::core
