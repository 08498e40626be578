/*
 * Joins the routing connection, the session manager and the reading side into one datagram
 * connection. Writes are checked, turned into traffic records and handed to the session manager's
 * actor, which does the rest later; a successful return means accepted, not delivered. Reads go
 * through `network`, which starts its loop on demand. Handshake messages bypass the sessions' data
 * path and go straight to routing. Queued work holds a shared pointer to the connection, so the
 * object must be owned by one.
 */
#include "corbel/encrypted/packet_conn.hpp"

#include <algorithm>
#include <array>

#include "corbel/encrypted/internal/e2c/e2c.hpp"
#include "corbel/network/pool.hpp"

namespace corbel::encrypted {

using types::Error;
using types::Result;
using types::Status;

namespace {

// How many deliveries may wait in the session manager's mailbox before a write from outside the
// loop waits for its own: enough to keep the writer reading while the manager seals, few enough to
// bound the buffers held.
constexpr std::size_t kWritesAhead = 4;

// The smaller of the two sizes bounds the copy; bytes that `secret` does not supply stay zero.
edPriv copyKey(std::span<const std::uint8_t> secret) {
  edPriv key{};
  std::copy_n(secret.begin(), std::min(secret.size(), key.size()), key.begin());
  return key;
}

}  // namespace

Result<std::shared_ptr<PacketConn>> PacketConn::NewPacketConnWithPassword(
    asio::io_context& io, std::span<const std::uint8_t> secret,
    std::span<const std::uint8_t> password, const std::vector<network::Option>& options,
    const sessionConfig& config) {
  // Routing comes first because it can refuse the secret or the options with an error, while the
  // constructor below has no way to return one.
  auto routing = network::PacketConn::NewPacketConn(io, secret, options);
  if (!routing) return std::move(routing).error();
  return std::make_shared<PacketConn>(std::move(routing).value(), secret, password, config);
}

// Members are initialised in the order the class declares them, whatever the order here. secretBox
// is computed from secretEd, so secretEd must stay declared ahead of it.
PacketConn::PacketConn(std::shared_ptr<network::PacketConn> routing,
                       std::span<const std::uint8_t> secret, std::span<const std::uint8_t> password,
                       const sessionConfig& config)
    : routing_(std::move(routing)),
      secretEd(copyKey(secret)),
      secretBox(e2c::Ed25519PrivateKeyToCurve25519(secretEd)),
      group(newGroupAuth(password)),
      config(config),
      sessions(*this),
      network(*this) {}

std::uint64_t PacketConn::MTU() const {
  const std::uint64_t mtu = routing_->MTU();
  // The subtraction is unsigned: without the test, a routing MTU below the overhead would wrap to
  // a huge limit instead of 0.
  return mtu > kSessionTrafficOverhead ? mtu - kSessionTrafficOverhead : 0;
}

// --- writing -------------------------------------------------------------------------------------

Status PacketConn::checkWrite(std::size_t size, std::span<const std::uint8_t> address) const {
  // This flag is set by the read loop when it meets the closure, not by the closing itself. It is
  // tested first, so a closed connection reports ErrClosed even for a bad address.
  if (network.closed()) return Error::ErrClosed;
  // WriteTo later copies the whole address into the fixed-size `dest`, so the length must match
  // exactly.
  if (address.size() != edPub().size()) return Error::ErrBadAddress;
  if (size > MTU()) return Error::ErrOversizedMessage;
  return Status::success();
}

Result<std::size_t> PacketConn::WriteTo(std::span<const std::uint8_t> payload,
                                        std::span<const std::uint8_t> address) {
  // Checked before the copy, so a refused payload costs no buffer. The overload called below
  // repeats the check.
  if (auto st = checkWrite(payload.size(), address); !st) return st.error();
  types::PacketBuffer copy = network::allocPacket(payload.size());
  std::copy(payload.begin(), payload.end(), copy.data());
  return WriteTo(std::move(copy), address);
}

Result<std::size_t> PacketConn::WriteTo(types::PacketBuffer&& payload,
                                        std::span<const std::uint8_t> address) {
  // On failure the payload has not been moved from and remains the caller's.
  if (auto st = checkWrite(payload.size(), address); !st) return st.error();
  // Read now, because the move below takes the buffer away.
  const std::size_t size = payload.size();
  network::trafficHandle tr = network::allocTraffic();
  std::copy(address.begin(), address.end(), tr->dest.begin());
  tr->payload = std::move(payload);
  network::trafficBatch one;
  one.push(std::move(tr));
  handOver(std::move(one));
  return size;
}

network::trafficBatch PacketConn::take(std::span<datagram> batch) const {
  network::trafficBatch out;
  for (datagram& d : batch) {
    // With three datagrams of which the second is too long, two records come out and batch[1]
    // keeps its payload. The count tells how many were taken, not which.
    if (d.payload.size() > MTU()) continue;  // left with the caller
    network::trafficHandle tr = network::allocTraffic();
    tr->dest = d.peer;
    // The caller gets the record's former buffer in exchange and can fill it for the next batch.
    std::swap(tr->payload, d.payload);
    out.push(std::move(tr));
  }
  return out;
}

Result<std::size_t> PacketConn::WriteBatch(std::span<datagram> batch) {
  if (network.closed()) return Error::ErrClosed;
  network::trafficBatch records = take(batch);
  const std::size_t taken = records.size();
  // When nothing fits, no delivery is queued and the result is 0, not an error.
  if (taken > 0) handOver(std::move(records));
  return taken;
}

void PacketConn::handOver(network::trafficBatch records) {
  // The captured pointer keeps the connection alive until the records are written. This path may
  // make the calling thread wait, so actors use asyncWriteBatch instead.
  sessions.actor.send(
      [self = shared_from_this(), records = std::move(records)]() mutable {
        self->sessions._writeTo(std::move(records));
      },
      kWritesAhead);
}

Result<std::size_t> PacketConn::asyncWriteBatch(actor::Actor& from, std::span<datagram> batch) {
  if (network.closed()) return Error::ErrClosed;
  network::trafficBatch records = take(batch);
  const std::size_t taken = records.size();
  if (taken > 0) {
    // Delivered on behalf of `from`, so a full mailbox holds back that actor rather than blocking
    // a thread.
    sessions.actor.act(from, [self = shared_from_this(), records = std::move(records)]() mutable {
      self->sessions._writeTo(std::move(records));
    });
  }
  return taken;
}

void PacketConn::send(sessionType type, const edPub& to, const sessionInit& init) {
  // Starts empty; encryptInit writes the message into its storage. Without a password
  // group.bytes() is empty.
  types::PacketBuffer msg = network::allocPacket(0);
  encryptInit(msg.storage(), type, init, secretEd, to, group.bytes());
  (void)routing_->WriteTo(std::move(msg), to);  // a lost handshake message is sent again later
}

void PacketConn::sendInit(const edPub& to, const sessionInit& init) {
  // Counted before sending, so messages that routing refuses are included. Relaxed order is enough
  // for a figure that guards no other data.
  counters.initsSent.fetch_add(1, std::memory_order_relaxed);
  send(sessionType::init, to, init);
}

void PacketConn::sendAck(const edPub& to, const sessionInit& init) {
  counters.acksSent.fetch_add(1, std::memory_order_relaxed);
  send(sessionType::ack, to, init);
}

// --- reading -------------------------------------------------------------------------------------

Result<PacketConn::readResult> PacketConn::ReadFrom(std::span<std::uint8_t> buffer) {
  // Room for one datagram, so a successful read has filled exactly one[0].
  std::array<datagram, 1> one;
  auto got = network.readBatch(one);
  if (!got) return std::move(got).error();
  const auto& d = one[0];
  // A datagram longer than `buffer` is cut: 1500 bytes read into 1000 return 1000, and the rest is
  // lost with the freed packet.
  const std::size_t n = std::min(buffer.size(), d.payload.size());
  std::copy_n(d.payload.data(), n, buffer.begin());
  network::freePacket(std::move(one[0].payload));
  return readResult{n, types::Addr(d.peer)};
}

void PacketConn::asyncReadFrom(std::span<std::uint8_t> buffer, readHandler done) {
  // The datagram lives until the read completes.
  auto one = std::make_shared<std::array<datagram, 1>>();
  // The span passed here does not own the array, so the handler captures `one` as well. `buffer`
  // is merely a view too: the caller must keep its memory valid until `done` runs.
  network.asyncReadBatch(*one,
                         [one, buffer, done = std::move(done)](Result<std::size_t> got) mutable {
                           // Nothing was written to the datagram on failure, so there is no
                           // payload to copy.
                           if (!got) {
                             done(std::move(got).error());
                             return;
                           }
                           auto& d = (*one)[0];
                           const std::size_t n = std::min(buffer.size(), d.payload.size());
                           std::copy_n(d.payload.data(), n, buffer.begin());
                           // Returned to the pool before `done` runs, so a handler that starts the
                           // next read can already reuse it.
                           network::freePacket(std::move(d.payload));
                           done(readResult{n, types::Addr(d.peer)});
                         });
}

}  // namespace corbel::encrypted
