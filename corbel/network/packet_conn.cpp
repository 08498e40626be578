/*
 * Offers blocking and asynchronous datagram reads and writes on top of the routing core. Writes
 * wrap payloads in traffic records and hand them to the router; arriving records go, on this
 * object's actor, to a waiting read or into recvq_. Each read takes the same path: acquire a slot,
 * startRead, _doPop on the actor, then finishRead or finishBatch once the slot is completed.
 * waiting_, recvq_ and the timer belong to the actor, while the deadline signal and its generation
 * are shared with callers under deadlineMutex_.
 */
#include "corbel/network/packet_conn.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "corbel/network/peers.hpp"
#include "corbel/network/pool.hpp"
#include "corbel/network/read_slot.hpp"
#include "corbel/network/router.hpp"
#include "corbel/types/fatal.hpp"

namespace corbel::network {

using types::Error;
using types::Failure;
using types::Result;
using types::Status;

namespace {

// A traffic message with empty paths, the largest watermark and no payload, plus the type byte.
constexpr std::uint64_t kTrafficOverhead = 77;

}  // namespace

Result<std::shared_ptr<PacketConn>> PacketConn::NewPacketConn(asio::io_context& io,
                                                              std::span<const std::uint8_t> secret,
                                                              const std::vector<Option>& options) {
  auto c = core::create(io, secret, options);
  if (!c) return std::move(c).error();
  auto conn = std::make_shared<PacketConn>(std::move(c).value());
  // The core points back weakly: the connection owns the core, and a strong pointer would make a
  // cycle that frees neither.
  conn->core_->pconn = conn;
  return conn;
}

// actor takes the io_context from c, so it has to be declared, and thereby initialised, before
// core_, which moves c away.
PacketConn::PacketConn(std::shared_ptr<network::core> c)
    : actor(c->io),
      core_(std::move(c)),
      slots_(std::make_unique<detail::readSlotPool>()),
      deadlineCancel_(std::make_shared<detail::signal>(Error::ErrTimeout)),
      closed_(std::make_shared<detail::signal>(Error::ErrClosed)) {}

PacketConn::~PacketConn() {
  // Not waiting here: the last owner may be a closure on a loop thread.
  if (!markClosed()) return;
  // The closures hold the core and not this object, which may be gone when they run.
  core_->peers->actor.act([c = core_] { c->peers->_closeAll(); });
  core_->router->actor.act([c = core_] { c->router->_shutdown(); });
}

std::uint64_t PacketConn::MTU() const {
  // With the default limit of 1048576 the largest payload is 1048499; a limit of 77 or less gives
  // 0 instead of wrapping.
  const std::uint64_t max = core_->config.peerMaxMessageSize;
  return max > kTrafficOverhead ? max - kTrafficOverhead : 0;
}

bool PacketConn::IsClosed() const {
  return closed_->fired();
}

// --- writing -------------------------------------------------------------------------------------

Result<trafficHandle> PacketConn::newTraffic(std::size_t size,
                                             std::span<const std::uint8_t> address) {
  if (IsClosed()) return Error::ErrClosed;
  if (address.size() != types::kPublicKeySize) return Error::ErrBadAddress;
  if (size > MTU()) return Error::ErrOversizedMessage;
  trafficHandle tr = allocTraffic();
  tr->source = core_->crypto.publicKey;
  std::copy(address.begin(), address.end(), tr->dest.begin());
  tr->watermark = ~std::uint64_t{0};
  return tr;
}

void PacketConn::send(trafficHandle tr) {
  trafficBatch one;
  one.push(std::move(tr));
  core_->router->sendTraffic(std::move(one));
}

Result<std::size_t> PacketConn::WriteTo(std::span<const std::uint8_t> datagram,
                                        std::span<const std::uint8_t> address) {
  auto tr = newTraffic(datagram.size(), address);
  if (!tr) return std::move(tr).error();
  (*tr)->setPayload(datagram);
  send(std::move(*tr));
  return datagram.size();
}

Result<std::size_t> PacketConn::WriteTo(types::PacketBuffer&& datagram,
                                        std::span<const std::uint8_t> address) {
  // Read before the move empties the datagram. The move itself waits until newTraffic has accepted
  // the write, so on an error the caller still has the payload.
  const std::size_t size = datagram.size();
  auto tr = newTraffic(size, address);
  if (!tr) return std::move(tr).error();
  (*tr)->payload = std::move(datagram);
  send(std::move(*tr));
  return size;
}

Result<std::size_t> PacketConn::WriteBatch(std::span<datagram> batch) {
  if (IsClosed()) return Error::ErrClosed;  // the payloads stay with the caller
  trafficBatch out;
  for (datagram& d : batch) {
    // Skipped entries are missing from the returned count, so a batch of nothing but oversized
    // payloads returns 0 and no error.
    if (d.payload.size() > MTU()) continue;  // left with the caller
    trafficHandle tr = allocTraffic();
    tr->dest = d.peer;
    tr->payload = std::move(d.payload);
    out.push(std::move(tr));
  }
  return WriteTraffic(std::move(out));
}

Result<std::size_t> PacketConn::WriteTraffic(trafficBatch batch) {
  if (IsClosed()) return Error::ErrClosed;
  trafficBatch out;
  while (auto tr = batch.pop()) {
    if (tr->payload.size() > MTU()) {
      core_->drops.oversize.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Set for every record, whatever the caller put there; WriteBatch relies on it and fills in
    // neither field.
    tr->source = core_->crypto.publicKey;
    tr->watermark = ~std::uint64_t{0};
    out.push(std::move(tr));
  }
  const std::size_t taken = out.size();
  if (taken > 0) core_->router->sendTraffic(std::move(out));
  return taken;
}

void PacketConn::SendLookup(std::span<const std::uint8_t> key) {
  // A short key is padded with zero bytes and a long one is cut.
  PublicKey dest{};
  std::copy_n(key.begin(), std::min(key.size(), dest.size()), dest.begin());
  core_->router->actor.act([c = core_, dest] { c->router->pathfinder._rumorSendLookup(dest); });
}

// --- receiving -----------------------------------------------------------------------------------

void PacketConn::handleTraffic(actor::Actor& from, trafficBatch batch) {
  actor.act(from, [self = shared_from_this(), batch = std::move(batch)]() mutable {
    while (auto tr = batch.pop()) self->_handleTraffic(std::move(tr));
  });
}

void PacketConn::_handleTraffic(trafficHandle tr) {
  if (tr->dest != core_->crypto.publicKey) return;
  trafficBatch one;
  one.push(std::move(tr));
  // Waiting reads are served in the order they came, one datagram each, even a batch read. A
  // ticket whose read has already ended does not take the record; it is discarded and the next one
  // tried. The record enters recvq_ only when no ticket is left, so a live read never waits while
  // datagrams are queued.
  while (!waiting_.empty()) {
    const detail::readTicket ticket = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    if (ticket.complete(&one, Error::ErrUndefined)) return;
  }
  recvq_.push(pqHandle(one.pop().release()));
  while (recvq_.size() > core_->config.peerMaxMessageSize && recvq_.drop()) {
    core_->drops.receiveQueueFull.fetch_add(1, std::memory_order_relaxed);
  }
}

void PacketConn::_doPop(const detail::readTicket& ticket, std::size_t wanted) {
  // A read that has given up (deadline, close) takes nothing, so that the oldest datagram stays
  // first in line for the next read.
  if (ticket.ended()) return;
  trafficBatch taken;
  // Takes what is there without waiting for more: with 3 queued and 10 wanted, the read completes
  // with 3. Only an empty queue makes it wait.
  while (taken.size() < wanted) {
    auto next = recvq_.pop();
    if (!next) break;
    // The cast holds because both places that push onto recvq_ give it a traffic record.
    taken.push(trafficHandle(static_cast<traffic*>(next->packet.release())));
  }
  if (taken.empty()) {
    waiting_.push_back(ticket);
    return;
  }
  // A read that gave up meanwhile leaves the datagrams to the next one.
  if (!ticket.complete(&taken, Error::ErrUndefined)) {
    while (auto tr = taken.pop()) recvq_.push(pqHandle(tr.release()));
  }
}

void PacketConn::startRead(const detail::readTicket& ticket, std::size_t wanted) {
  // Both signals are watched before the actor is asked, so that a close or a deadline can end the
  // read while _doPop is still queued.
  closed_->watch(ticket);
  std::shared_ptr<detail::signal> deadline;
  {
    std::lock_guard lock(deadlineMutex_);
    // Copied under the mutex because SetReadDeadline may replace the pointer; the read stays with
    // the signal it started with.
    deadline = deadlineCancel_;
  }
  deadline->watch(ticket);
  actor.act([self = shared_from_this(), ticket, wanted] { self->_doPop(ticket, wanted); });
}

Result<PacketConn::readResult> PacketConn::finishRead(const detail::readTicket& ticket,
                                                      std::span<std::uint8_t> buffer) {
  Error error = Error::ErrUndefined;
  // The records have to leave the slot before release makes it available to another read.
  trafficBatch records = ticket.slot->takeRecords(error);
  slots_->release(ticket);
  trafficHandle tr = records.pop();
  if (!tr) return error;
  // A datagram longer than the buffer is cut: 1500 bytes read into 1000 return 1000, and the rest
  // is lost.
  const std::size_t n = std::min(buffer.size(), tr->payload.size());
  std::copy_n(tr->payload.data(), n, buffer.begin());
  return readResult{n, types::Addr(tr->source)};
}

Result<std::size_t> PacketConn::finishBatch(const detail::readTicket& ticket,
                                            std::span<datagram> into) {
  Error error = Error::ErrUndefined;
  trafficBatch records = ticket.slot->takeRecords(error);
  slots_->release(ticket);
  if (records.empty()) return error;
  std::size_t n = 0;
  // n stays inside into, because _doPop takes at most into.size() records and _handleTraffic hands
  // over just one.
  for (; auto tr = records.pop(); ++n) {
    if (tr->shared()) {  // kept by the pathfinder too (sent to ourselves): read, not taken
      setPacket(into[n].payload, tr->payload);
    } else {
      // The reader's old buffer goes back to the pool with the record.
      std::swap(into[n].payload, tr->payload);
    }
    into[n].peer = tr->source;
  }
  return n;
}

// The buffer must stay valid until `done` is called. The reader is set before startRead, since the
// read may complete on another thread at once.
void PacketConn::asyncReadFrom(std::span<std::uint8_t> buffer, readHandler done) {
  const detail::readTicket ticket = slots_->acquire();
  // The slot completes from whichever thread ends the read; the reader continues from the loop, on
  // that thread once its handler returns if it is a loop thread (a routing actor's).
  ticket.slot->setReader(buffer, std::move(done), [self = shared_from_this(), ticket] {
    asio::defer(self->core_->io, actor::bind_memory(ticket.slot->memory(), [self, ticket] {
                  // The handler is taken out first, because finishRead releases the slot that
                  // holds it.
                  auto [into, reader] = ticket.slot->takeReader();
                  reader(self->finishRead(ticket, into));
                }));
  });
  startRead(ticket, 1);
}

// Blocks the calling thread until the slot is completed. On the only loop thread it would wait for
// actor work which that same thread has to run.
Result<PacketConn::readResult> PacketConn::ReadFrom(std::span<std::uint8_t> buffer) {
  const detail::readTicket ticket = slots_->acquire();
  startRead(ticket, 1);
  ticket.slot->waitCompleted();
  return finishRead(ticket, buffer);
}

void PacketConn::asyncReadBatch(std::span<datagram> into, batchHandler done) {
  if (into.empty()) types::fatal("a batch read needs room for one datagram at least");
  const detail::readTicket ticket = slots_->acquire();
  ticket.slot->setBatchReader(into, std::move(done), [self = shared_from_this(), ticket] {
    asio::defer(self->core_->io, actor::bind_memory(ticket.slot->memory(), [self, ticket] {
                  auto [to, reader] = ticket.slot->takeBatchReader();
                  reader(self->finishBatch(ticket, to));
                }));
  });
  startRead(ticket, into.size());
}

Result<std::size_t> PacketConn::ReadBatch(std::span<datagram> into) {
  if (into.empty()) types::fatal("a batch read needs room for one datagram at least");
  const detail::readTicket ticket = slots_->acquire();
  startRead(ticket, into.size());
  ticket.slot->waitCompleted();
  return finishBatch(ticket, into);
}

// A signal that has fired is replaced, so that the old deadline does not end reads started later.
// One that has not fired is kept, so reads already waiting stay attached to the current signal. A
// time already past fires it from the calling thread.
void PacketConn::SetReadDeadline(std::optional<TimePoint> t) {
  std::shared_ptr<detail::signal> fireNow;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(deadlineMutex_);
    // An armed timer now belongs to an older call and can no longer set the signal; one that has
    // fired already did.
    generation = ++deadlineGeneration_;
    if (deadlineCancel_->fired())
      deadlineCancel_ = std::make_shared<detail::signal>(Error::ErrTimeout);
    if (t && *t <= TimePoint::clock::now()) fireNow = deadlineCancel_;
  }
  if (fireNow) fireNow->fire();
  actor.act([self = shared_from_this(), generation, t] { self->_armDeadline(generation, t); });
}

// With calls 5 and 6 both queued, the closure of 5 finds generation 6 and leaves the timer alone.
// armedGeneration_ needs no lock, as it is used only on the actor.
void PacketConn::_armDeadline(std::uint64_t generation, std::optional<TimePoint> t) {
  {
    std::lock_guard lock(deadlineMutex_);
    if (generation != deadlineGeneration_) return;  // a later call arms its own
  }
  armedGeneration_ = generation;
  const auto now = TimePoint::clock::now();
  if (!t || *t <= now) {
    if (deadlineTimer_) deadlineTimer_->stop();
    return;
  }
  if (!deadlineTimer_) {
    // The timer holds the connection weakly, so an armed deadline does not keep it alive.
    deadlineTimer_.emplace(core_->io, weak_from_this(), actor,
                           [](PacketConn& c) { c._deadlinePassed(); });
  }
  deadlineTimer_->reset(*t - now);
}

void PacketConn::_deadlinePassed() {
  std::shared_ptr<detail::signal> passed;
  {
    std::lock_guard lock(deadlineMutex_);
    // SetReadDeadline raises the generation at once, but the actor re-arms later. A timer that
    // goes off in between belongs to the old time and must not fire the signal.
    if (armedGeneration_ != deadlineGeneration_) return;  // moved since
    passed = deadlineCancel_;
  }
  passed->fire();
}

// --- links and closing ---------------------------------------------------------------------------

asio::awaitable<Status> PacketConn::asyncHandleConn(std::span<const std::uint8_t> key,
                                                    std::shared_ptr<actor::Stream> conn,
                                                    std::uint8_t prio) {
  // Closes the stream on every way out, including the refusals below and a failed addPeer.
  struct closer {
    std::shared_ptr<actor::Stream> conn;
    ~closer() { conn->close(); }
  } closeOnReturn{conn};

  if (key.size() != types::kPublicKeySize) co_return Error::ErrBadKey;
  PublicKey k;
  std::copy(key.begin(), key.end(), k.begin());
  if (k == core_->crypto.publicKey) {
    const std::string hex = types::to_hex(k);
    co_return Failure(types::make_error_code(Error::ErrBadKey),
                      types::to_string(Error::ErrBadKey) + ": Expected " + hex + ", Found " + hex,
                      std::make_shared<const Failure>(Error::ErrBadKey));
  }
  auto adding = core_->peers->addPeer(conn, prio, k);
  auto added = co_await std::move(adding);
  if (!added) co_return std::move(added).error();
  auto link = std::move(added).value();
  Status ended = co_await link->handler();
  // Reached only for a peer that was added. An error from the removal takes precedence over the
  // way the link ended.
  Status removed = co_await core_->peers->removePeer(link);
  co_return removed ? ended : removed;
}

Status PacketConn::HandleConn(std::span<const std::uint8_t> key,
                              std::shared_ptr<actor::Stream> conn, std::uint8_t prio) {
  std::vector<std::uint8_t> copy(key.begin(), key.end());
  // The strand keeps the coroutine's steps from overlapping on several loop threads. done.get()
  // blocks until the link has ended, so a loop thread should not be spent on it.
  auto done = asio::co_spawn(
      asio::make_strand(core_->io),
      [self = shared_from_this(), copy = std::move(copy), conn = std::move(conn),
       prio]() -> asio::awaitable<Status> {
        auto running = self->asyncHandleConn(copy, conn, prio);
        co_return co_await std::move(running);
      },
      asio::use_future);
  return done.get();
}

// Check and fire form one step under the mutex, so that among Close, asyncClose and the destructor
// only one caller does the shutdown.
bool PacketConn::markClosed() {
  std::lock_guard lock(closeMutex_);
  if (closed_->fired()) return false;
  closed_->fire();
  return true;
}

Status PacketConn::Close() {
  if (!markClosed()) return Error::ErrClosed;
  // Links are closed before the router shuts down. Each block call waits for its closure, which is
  // why capturing `this` is enough; called from one of these actors, it would wait for itself.
  core_->peers->actor.block([this] { core_->peers->_closeAll(); });
  core_->router->actor.block([this] { core_->router->_shutdown(); });
  return Status::success();
}

asio::awaitable<Status> PacketConn::asyncClose() {
  if (!markClosed()) co_return Error::ErrClosed;
  // Held by the coroutine and both closures, so the connection survives the suspensions even if
  // its last outside owner lets go.
  auto self = shared_from_this();
  auto closing = core_->peers->actor.call([self] { self->core_->peers->_closeAll(); });
  co_await std::move(closing);
  auto stopping = core_->router->actor.call([self] { self->core_->router->_shutdown(); });
  co_await std::move(stopping);
  co_return Status::success();
}

}  // namespace corbel::network
