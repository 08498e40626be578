/*
 * Routes datagrams to QUIC connections by destination connection ID and turns a client's
 * acceptable first packet into a new connection. conns_ owns the connections, byCid_ maps their
 * IDs to raw pointers, and pending_ holds those the accept loop has yet to take. Packets only mark
 * a connection in dirty_, and batchEnd flushes the marked ones, so one flush can answer several
 * packets. Connections report back through cidAdded, cidRemoved, opened and ended; ended clears
 * the first three tables before the socket may close.
 */
#include "src/core/quic_listener.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
using udp = asio::ip::udp;

namespace {

// A short-header packet does not say how long its destination ID is, so the decoder must be told
// the same length that new connections are given.
constexpr std::size_t kCidLength = 16;
// A server must not answer a datagram smaller than a client's first with version negotiation.
constexpr std::size_t kMinInitialSize = 1200;

std::string_view cidKey(std::span<const std::uint8_t> cid) {
  return {reinterpret_cast<const char*>(cid.data()), cid.size()};
}

}  // namespace

linkQUICListener::linkQUICListener(std::shared_ptr<quicSocket> socket,
                                   std::shared_ptr<const quicIdentity> identity,
                                   quicSettings settings)
    : socket_(std::move(socket)),
      identity_(std::move(identity)),
      settings_(settings),
      addr_(endpointText(socket_->local())),
      pending_(socket_->strand()) {
  randombytes_buf(resetSecret_.data(), resetSecret_.size());
}

void linkQUICListener::start() {
  receiveInto(*socket_, shared_from_this());
}

linkQUICListener::~linkQUICListener() {
  closeOnItsStrand(socket_);
}

// --- the accept loop's side ----------------------------------------------------------------------

asio::awaitable<Result<StreamPtr>> linkQUICListener::accept() {
  linkQUICStream* conn = co_await pending_.next();
  if (conn == nullptr) {
    co_return Failure::system(std::make_error_code(std::errc::operation_canceled));
  }
  co_return StreamPtr(conns_.at(conn));
}

Status linkQUICListener::close() {
  asio::post(socket_->strand(), [self = shared_from_this()] {
    if (self->pending_.closed()) return;
    for (linkQUICStream* conn : self->pending_.close()) {
      if (auto it = self->conns_.find(conn); it != self->conns_.end()) {
        // Closing may lead to ended, which erases this entry; the copy keeps the connection alive
        // through the call.
        auto keep = it->second;
        keep->closeConnection("stream not created");
      }
    }
    self->closeSocketWhenIdle();
  });
  return {};
}

void linkQUICListener::closeSocketWhenIdle() {
  // Reached from both close and ended, so whichever comes last closes the socket: with two links
  // left, the first to end leaves conns_ non-empty and the second closes it.
  if (pending_.closed() && conns_.empty()) socket_->close();
}

// --- packets -------------------------------------------------------------------------------------

void linkQUICListener::datagram(std::span<const std::uint8_t> packet, const udp::endpoint& from,
                                const asio::ip::address& to) {
  ngtcp2_version_cid header{};
  const int rv = ngtcp2_pkt_decode_version_cid(&header, packet.data(), packet.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    return negotiateVersion(header, packet.size(), from, to);
  }
  if (rv != 0) return;
  const auto found = byCid_.find(cidKey({header.dcid, header.dcidlen}));
  if (found == byCid_.end()) return acceptConnection(packet, from, to);
  // Held here: the packet may end the connection, which drops it from the tables.
  auto conn = conns_.at(found->second);
  conn->receive(packet, from);
  // Only the last entry is compared: packets for A, A, B mark each once, while A, B, A marks A
  // twice and flushes it twice.
  if (dirty_.empty() || dirty_.back() != conn) dirty_.push_back(std::move(conn));
}

// A client's first packet makes a connection, while the listener is open and fewer than its bound
// of connections wait for their stream; any other unknown packet is dropped.
void linkQUICListener::acceptConnection(std::span<const std::uint8_t> packet,
                                        const udp::endpoint& from, const asio::ip::address& to) {
  if (pending_.closed() || pending_.size() >= settings_.pendingPerListener) return;
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
  auto made = linkQUICStream::server(socket_, identity_, settings_, shared_from_this(), header,
                                     from, to, resetSecret_, kCidLength);
  if (!made) return;
  auto conn = std::move(*made);
  linkQUICStream* key = conn.get();
  // Entered in conns_ and pending_ before the packet is read, since receive may come back through
  // opened or ended, which work on these tables.
  conns_[key] = conn;
  pending_.add(key, settings_.streamWait,
               [self = shared_from_this()](linkQUICStream* late) { self->waitedTooLong(late); });
  conn->receive(packet, from);
  dirty_.push_back(std::move(conn));
}

void linkQUICListener::negotiateVersion(const ngtcp2_version_cid& header, std::size_t size,
                                        const udp::endpoint& from, const asio::ip::address& to) {
  if (size < kMinInitialSize) return;
  // Two IDs of 255 bytes, the most a one-byte length allows, make 1 + 4 + 1 + 255 + 1 + 255 + 4 =
  // 521 bytes, which fit.
  std::array<std::uint8_t, 600> out{};
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  randombytes_buf(&unused, 1);
  // The IDs swap places: the client's source ID becomes the destination, by which it recognises
  // the reply.
  const auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, header.scid,
                                                      header.scidlen, header.dcid, header.dcidlen,
                                                      versions, 1);
  if (n <= 0) return;
  const auto length = static_cast<std::size_t>(n);
  socket_->send(from, {out.data(), length}, {&length, 1}, to);
}

void linkQUICListener::batchEnd() {
  // Taken out first, so the loop walks a list that nothing else changes and whose references
  // outlive a connection that ends meanwhile.
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (auto& conn : dirty) conn->flush();
}

// The stream wait is over for a connection the accept loop has not taken.
void linkQUICListener::waitedTooLong(linkQUICStream* key) {
  // Empty when the connection is no longer pending; otherwise tells whether its stream had opened,
  // which picks the reason below. With the default wait of 5 s the message says 5000 ms.
  const auto streamOpen = pending_.remove(key);
  if (!streamOpen) return;
  auto conn = conns_.at(key);
  conn->closeConnection(*streamOpen
                            ? "stream not created"
                            : "stream error: no stream opened within " +
                                  std::to_string(settings_.streamWait.count() / 1000000) + " ms");
}

// --- what the connections tell -------------------------------------------------------------------

void linkQUICListener::cidAdded(std::span<const std::uint8_t> cid, linkQUICStream& conn) {
  byCid_[std::string(cidKey(cid))] = &conn;
}

void linkQUICListener::cidRemoved(std::span<const std::uint8_t> cid) {
  if (auto it = byCid_.find(cidKey(cid)); it != byCid_.end()) byCid_.erase(it);
}

void linkQUICListener::opened(linkQUICStream& conn) {
  pending_.ready(&conn);
}

void linkQUICListener::ended(linkQUICStream& conn) {
  // One connection can have several IDs, and a raw pointer left behind would dangle once conns_
  // lets go below.
  std::erase_if(byCid_, [&](const auto& entry) { return entry.second == &conn; });
  pending_.remove(&conn);
  conns_.erase(&conn);
  closeSocketWhenIdle();
}

}  // namespace ostrelld::core
