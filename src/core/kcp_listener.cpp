#include "src/core/kcp_listener.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <system_error>

#include "src/core/kcp/little_endian.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
using udp = asio::ip::udp;

namespace {

constexpr std::uint8_t kPush = 81;

// The conversation and sequence number of an FEC data packet's first segment, when that is a data
// segment: what may open or replace a session.
struct firstSegment {
  std::uint32_t conv = 0;
  std::uint32_t sn = 0;
};

std::optional<firstSegment> firstDataSegment(std::span<const std::uint8_t> packet) {
  if (packet.size() < kcp::kFecDataHeader + kcp::kSegmentHeader ||
      kcp::readU16(packet.data() + 4) != kcp::kFecData ||
      kcp::readU16(packet.data() + kcp::kFecHeader) < 2 + kcp::kSegmentHeader) {
    return std::nullopt;
  }
  const std::uint8_t* segment = packet.data() + kcp::kFecDataHeader;
  if (segment[4] != kPush) return std::nullopt;
  return firstSegment{kcp::readU32(segment), kcp::readU32(segment + 12)};
}

}  // namespace

linkKCPListener::linkKCPListener(std::shared_ptr<quicSocket> socket,
                                 std::unique_ptr<kcp::datagramSealer> opener,
                                 kcpSealerFactory sealers, kcpSettings settings)
    : socket_(std::move(socket)),
      opener_(std::move(opener)),
      sealers_(std::move(sealers)),
      settings_(settings),
      addr_(endpointText(socket_->local())) {}

// Weak: the listener holds the socket.
void linkKCPListener::start() {
  const std::weak_ptr<linkKCPListener> weak = shared_from_this();
  socket_->start({[weak](std::span<const std::uint8_t> packet, const udp::endpoint& from) {
                    if (auto self = weak.lock()) self->datagram(packet, from);
                  },
                  [weak] {
                    if (auto self = weak.lock()) self->batchEnd();
                  }});
}

// The last owner may be on any thread: the socket closes on its strand.
linkKCPListener::~linkKCPListener() {
  asio::post(socket_->strand(), [socket = socket_] { socket->close(); });
}

// --- the accept loop's side ----------------------------------------------------------------------

asio::awaitable<Result<StreamPtr>> linkKCPListener::accept() {
  for (;;) {
    if (closed_) co_return Failure::system(std::make_error_code(std::errc::operation_canceled));
    if (!ready_.empty()) {
      kcpSession* session = ready_.front();
      ready_.pop_front();
      const auto it = pending_.find(session);
      if (it == pending_.end()) continue;
      it->second.deadline->cancel();
      pending_.erase(it);
      if (auto stream = session->acceptStream()) co_return StreamPtr(std::move(stream));
      continue;
    }
    acceptWaiter_ = std::make_shared<asio::steady_timer>(socket_->strand(),
                                                         asio::steady_timer::time_point::max());
    const auto waiter = acceptWaiter_;
    co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Status linkKCPListener::close() {
  asio::post(socket_->strand(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    self->wakeAccept();
    std::vector<std::shared_ptr<kcpSession>> waiting;
    for (const auto& [session, pending] : self->pending_) {
      waiting.push_back(self->sessions_.at(session->remote()));
    }
    for (const auto& session : waiting) session->close();
    self->closeSocketWhenIdle();
  });
  return {};
}

void linkKCPListener::wakeAccept() {
  if (acceptWaiter_) acceptWaiter_->cancel();
}

void linkKCPListener::closeSocketWhenIdle() {
  if (closed_ && sessions_.empty()) socket_->close();
}

// --- datagrams -----------------------------------------------------------------------------------

void linkKCPListener::datagram(std::span<const std::uint8_t> sealed, const udp::endpoint& from) {
  opened_.assign(sealed.begin(), sealed.end());
  const auto packet = opener_->open(opened_);
  if (!packet) return;
  const auto first = firstDataSegment(*packet);
  auto it = sessions_.find(from);
  if (it != sessions_.end() && first && first->sn == 0 && first->conv != it->second->conv()) {
    const auto replaced = it->second;  // held: its end drops it from the table
    replaced->close();
    it = sessions_.end();
  }
  std::shared_ptr<kcpSession> session;
  if (it != sessions_.end()) {
    session = it->second;
  } else if (first) {
    session = create(first->conv, from);
  }
  if (!session) return;
  session->receive(*packet);
  if (std::find(dirty_.begin(), dirty_.end(), session) == dirty_.end()) {
    dirty_.push_back(std::move(session));
  }
}

std::shared_ptr<kcpSession> linkKCPListener::create(std::uint32_t conv, const udp::endpoint& from) {
  if (closed_ || pending_.size() >= settings_.pendingPerListener) return nullptr;
  auto made = kcpSession::make(socket_, from, conv, sealers_, settings_, weak_from_this(), false);
  if (!made) return nullptr;
  auto session = std::move(*made);
  kcpSession* key = session.get();
  sessions_[from] = session;
  auto deadline = std::make_shared<asio::steady_timer>(socket_->strand(), settings_.streamWait);
  deadline->async_wait([self = shared_from_this(), key](const boost::system::error_code& ec) {
    if (!ec) self->waitedTooLong(key);
  });
  pending_[key] = {std::move(deadline), false};
  return session;
}

void linkKCPListener::batchEnd() {
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (auto& session : dirty) session->service();
}

// The stream wait is over for a session the accept loop has not taken.
void linkKCPListener::waitedTooLong(kcpSession* key) {
  if (!pending_.contains(key)) return;
  const auto session = sessions_.at(key->remote());  // held: its end drops it from the table
  session->close();
}

// --- what the sessions tell ----------------------------------------------------------------------

void linkKCPListener::streamArrived(kcpSession& session) {
  const auto it = pending_.find(&session);
  if (it == pending_.end() || it->second.ready || closed_) return;
  it->second.ready = true;
  ready_.push_back(&session);
  wakeAccept();
}

void linkKCPListener::ended(kcpSession& session) {
  if (const auto it = sessions_.find(session.remote());
      it != sessions_.end() && it->second.get() == &session) {
    sessions_.erase(it);
  }
  if (const auto it = pending_.find(&session); it != pending_.end()) {
    it->second.deadline->cancel();
    pending_.erase(it);
  }
  std::erase(ready_, &session);
  closeSocketWhenIdle();
}

}  // namespace ostrelld::core
