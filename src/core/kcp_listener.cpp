/*
 * Routes one socket's datagrams to KCP sessions and hands each session's first stream to the
 * accept loop. `datagram` opens a packet, finds or creates the session of its address and feeds
 * it; `batchEnd` then services each session fed in the batch. `sessions_` owns the sessions, while
 * `pending_` holds raw pointers to those not yet taken, so a pending session must also be in the
 * table. `ended` removes a session from both.
 */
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
  // The size field counts its own 2 bytes, hence the 2 added to the segment header. These checks
  // make the fixed offsets read below valid.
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
      addr_(endpointText(socket_->local())),
      pending_(socket_->strand()) {}

// `shared_from_this` needs a listener already held by a shared pointer, so this cannot be done in
// the constructor.
void linkKCPListener::start() {
  receiveInto(*socket_, shared_from_this());
}

linkKCPListener::~linkKCPListener() {
  closeOnItsStrand(socket_);
}

// --- the accept loop's side ----------------------------------------------------------------------

asio::awaitable<Result<StreamPtr>> linkKCPListener::accept() {
  for (;;) {
    kcpSession* session = co_await pending_.next();
    if (session == nullptr) {
      co_return Failure::system(std::make_error_code(std::errc::operation_canceled));
    }
    // A session that has no stream to give is passed over, and the loop waits for the next.
    if (auto stream = session->acceptStream()) co_return StreamPtr(std::move(stream));
  }
}

Status linkKCPListener::close() {
  asio::post(socket_->strand(), [self = shared_from_this()] {
    if (self->pending_.closed()) return;
    // Shared pointers to all of them are collected first, because a session's end erases it from
    // `sessions_`.
    std::vector<std::shared_ptr<kcpSession>> waiting;
    for (kcpSession* session : self->pending_.close()) {
      waiting.push_back(self->sessions_.at(session->remote()));
    }
    for (const auto& session : waiting) session->close();
    // Without any session left, no `ended` would follow to close the socket.
    self->closeSocketWhenIdle();
  });
  return {};
}

void linkKCPListener::closeSocketWhenIdle() {
  if (pending_.closed() && sessions_.empty()) socket_->close();
}

// --- datagrams -----------------------------------------------------------------------------------

void linkKCPListener::datagram(std::span<const std::uint8_t> sealed, const udp::endpoint& from,
                               const asio::ip::address& to) {
  opened_.assign(sealed.begin(), sealed.end());
  const auto packet = opener_->open(opened_);
  // A datagram that does not open is dropped before it can touch a session.
  if (!packet) return;
  const auto first = firstDataSegment(*packet);
  auto it = sessions_.find(from);
  // Only sequence number 0 replaces a session. If the address has conversation 7, a segment of
  // conversation 9 numbered 0 starts over, while one numbered 3 may be a leftover and goes to the
  // existing session.
  if (it != sessions_.end() && first && first->sn == 0 && first->conv != it->second->conv()) {
    const auto replaced = it->second;  // held: its end drops it from the table
    replaced->close();
    // The close may have erased the entry, so the iterator must not be used again; the end value
    // leads to `create` below.
    it = sessions_.end();
  }
  std::shared_ptr<kcpSession> session;
  if (it != sessions_.end()) {
    session = it->second;
  } else if (first) {
    // A new address may start with any sequence number, as the first segment can be lost or
    // overtaken.
    session = create(first->conv, from, to);
  }
  if (!session) return;
  session->receive(*packet);
  // Listing a session once per batch means one `service` call for all its datagrams.
  if (std::find(dirty_.begin(), dirty_.end(), session) == dirty_.end()) {
    dirty_.push_back(std::move(session));
  }
}

std::shared_ptr<kcpSession> linkKCPListener::create(std::uint32_t conv, const udp::endpoint& from,
                                                    const asio::ip::address& to) {
  // The bound counts sessions the accept loop has not taken, not all open ones. Over it, the
  // datagram is dropped.
  if (pending_.closed() || pending_.size() >= settings_.pendingPerListener) return nullptr;
  auto made =
      kcpSession::make(socket_, from, to, conv, sealers_, settings_, weak_from_this(), false);
  if (!made) return nullptr;
  auto session = std::move(*made);
  kcpSession* key = session.get();
  // The table comes first: `close` and `waitedTooLong` look pending sessions up with `at`, which
  // throws for a missing one.
  sessions_[from] = session;
  pending_.add(key, settings_.streamWait,
               [self = shared_from_this()](kcpSession* late) { self->waitedTooLong(late); });
  return session;
}

void linkKCPListener::batchEnd() {
  // The list is moved out so that the loop is unaffected by changes to `dirty_`, and its pointers
  // keep a session alive even if it ends on the way.
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (auto& session : dirty) session->service();
}

// The stream wait is over for a session the accept loop has not taken.
void linkKCPListener::waitedTooLong(kcpSession* key) {
  // The session may be taken or gone by now; the key is only compared until this check passes.
  if (!pending_.contains(key)) return;
  const auto session = sessions_.at(key->remote());  // held: its end drops it from the table
  session->close();
}

// --- what the sessions tell ----------------------------------------------------------------------

void linkKCPListener::streamArrived(kcpSession& session) {
  pending_.ready(&session);
}

void linkKCPListener::ended(kcpSession& session) {
  // The address may already belong to a successor, which the end of a replaced session must not
  // erase.
  if (const auto it = sessions_.find(session.remote());
      it != sessions_.end() && it->second.get() == &session) {
    sessions_.erase(it);
  }
  pending_.remove(&session);
  closeSocketWhenIdle();
}

}  // namespace ostrelld::core
