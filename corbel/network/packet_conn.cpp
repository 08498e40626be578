#include "corbel/network/packet_conn.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "corbel/network/peers.hpp"
#include "corbel/network/read_slot.hpp"
#include "corbel/network/router.hpp"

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
  conn->core_->pconn = conn;
  return conn;
}

PacketConn::PacketConn(std::shared_ptr<network::core> c)
    : actor(c->io),
      core_(std::move(c)),
      slots_(std::make_unique<detail::readSlotPool>()),
      deadlineCancel_(std::make_shared<detail::signal>(Error::ErrTimeout)),
      closed_(std::make_shared<detail::signal>(Error::ErrClosed)) {}

PacketConn::~PacketConn() {
  // Not waiting here: the last owner may be a closure on a loop thread.
  std::lock_guard lock(closeMutex_);
  if (closed_->fired()) return;
  closed_->fire();
  core_->peers->actor.act([c = core_] { c->peers->_closeAll(); });
  core_->router->actor.act([c = core_] { c->router->_shutdown(); });
}

std::uint64_t PacketConn::MTU() const {
  const std::uint64_t max = core_->config.peerMaxMessageSize;
  return max > kTrafficOverhead ? max - kTrafficOverhead : 0;
}

bool PacketConn::IsClosed() const {
  return closed_->fired();
}

// --- writing -------------------------------------------------------------------------------------

Result<std::size_t> PacketConn::WriteTo(std::span<const std::uint8_t> datagram,
                                        std::span<const std::uint8_t> address) {
  if (IsClosed()) return Error::ErrClosed;
  if (address.size() != types::kPublicKeySize) return Error::ErrBadAddress;
  if (datagram.size() > MTU()) return Error::ErrOversizedMessage;
  trafficHandle tr = allocTraffic();
  tr->source = core_->crypto.publicKey;
  std::copy(address.begin(), address.end(), tr->dest.begin());
  tr->watermark = ~std::uint64_t{0};
  tr->setPayload(datagram);
  core_->router->sendTraffic(std::move(tr));
  return datagram.size();
}

void PacketConn::SendLookup(std::span<const std::uint8_t> key) {
  PublicKey dest{};
  std::copy_n(key.begin(), std::min(key.size(), dest.size()), dest.begin());
  core_->router->actor.act([c = core_, dest] { c->router->pathfinder._rumorSendLookup(dest); });
}

// --- receiving -----------------------------------------------------------------------------------

void PacketConn::handleTraffic(actor::Actor& from, trafficHandle tr) {
  actor.act(from, [self = shared_from_this(), tr = std::move(tr)]() mutable {
    self->_handleTraffic(std::move(tr));
  });
}

void PacketConn::_handleTraffic(trafficHandle tr) {
  if (tr->dest != core_->crypto.publicKey) return;
  while (!waiting_.empty()) {
    const detail::readTicket ticket = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    if (ticket.complete(&tr, Error::ErrUndefined)) return;
  }
  recvq_.push(pqHandle(tr.release()));
  while (recvq_.size() > core_->config.peerMaxMessageSize) recvq_.drop();
}

void PacketConn::_doPop(const detail::readTicket& ticket) {
  // A read that has given up (deadline, close) takes nothing, so that the oldest datagram stays
  // first in line for the next read.
  if (ticket.ended()) return;
  if (auto next = recvq_.pop()) {
    trafficHandle tr(static_cast<traffic*>(next->packet.release()));
    // A read that gave up meanwhile leaves the datagram to the next one.
    if (!ticket.complete(&tr, Error::ErrUndefined)) recvq_.push(pqHandle(tr.release()));
    return;
  }
  waiting_.push_back(ticket);
}

void PacketConn::startRead(const detail::readTicket& ticket) {
  closed_->watch(ticket);
  std::shared_ptr<detail::signal> deadline;
  {
    std::lock_guard lock(deadlineMutex_);
    deadline = deadlineCancel_;
  }
  deadline->watch(ticket);
  actor.act([self = shared_from_this(), ticket] { self->_doPop(ticket); });
}

Result<PacketConn::readResult> PacketConn::finishRead(const detail::readTicket& ticket,
                                                      std::span<std::uint8_t> buffer) {
  Error error = Error::ErrUndefined;
  trafficHandle tr = ticket.slot->takeRecord(error);
  slots_->release(ticket);
  if (!tr) return error;
  const std::size_t n = std::min(buffer.size(), tr->payload.size());
  std::copy_n(tr->payload.begin(), n, buffer.begin());
  return readResult{n, types::Addr(tr->source)};
}

void PacketConn::readFrom(std::span<std::uint8_t> buffer, readHandler done) {
  const detail::readTicket ticket = slots_->acquire();
  // The slot completes from whichever thread ends the read; the reader continues from the loop.
  ticket.slot->setReader(buffer, std::move(done), [self = shared_from_this(), ticket] {
    asio::post(self->core_->io, actor::bind_memory(ticket.slot->memory(), [self, ticket] {
                 auto [into, reader] = ticket.slot->takeReader();
                 reader(self->finishRead(ticket, into));
               }));
  });
  startRead(ticket);
}

Result<PacketConn::readResult> PacketConn::ReadFrom(std::span<std::uint8_t> buffer) {
  const detail::readTicket ticket = slots_->acquire();
  startRead(ticket);
  ticket.slot->waitCompleted();
  return finishRead(ticket, buffer);
}

void PacketConn::SetReadDeadline(std::optional<TimePoint> t) {
  std::shared_ptr<detail::signal> fireNow;
  {
    std::lock_guard lock(deadlineMutex_);
    // A pending timer can no longer set the signal; one that has fired already did.
    const std::uint64_t generation = ++deadlineGeneration_;
    if (deadlineTimer_) deadlineTimer_->stop();
    if (deadlineCancel_->fired())
      deadlineCancel_ = std::make_shared<detail::signal>(Error::ErrTimeout);
    if (!t) return;
    const auto now = TimePoint::clock::now();
    if (*t <= now) {
      fireNow = deadlineCancel_;
    } else {
      deadlineTimer_ = actor::Timer::after(
          core_->io, *t - now, [weak = weak_from_this(), generation, signal = deadlineCancel_] {
            auto self = weak.lock();
            if (!self) return;
            {
              std::lock_guard lock(self->deadlineMutex_);
              if (self->deadlineGeneration_ != generation) return;
            }
            signal->fire();
          });
    }
  }
  if (fireNow) fireNow->fire();
}

// --- links and closing ---------------------------------------------------------------------------

asio::awaitable<Status> PacketConn::handleConn(std::span<const std::uint8_t> key,
                                               std::shared_ptr<actor::Stream> conn,
                                               std::uint8_t prio) {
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
  Status removed = co_await core_->peers->removePeer(link);
  co_return removed ? ended : removed;
}

Status PacketConn::HandleConn(std::span<const std::uint8_t> key,
                              std::shared_ptr<actor::Stream> conn, std::uint8_t prio) {
  std::vector<std::uint8_t> copy(key.begin(), key.end());
  auto done = asio::co_spawn(
      asio::make_strand(core_->io),
      [self = shared_from_this(), copy = std::move(copy), conn = std::move(conn),
       prio]() -> asio::awaitable<Status> {
        auto running = self->handleConn(copy, conn, prio);
        co_return co_await std::move(running);
      },
      asio::use_future);
  return done.get();
}

Status PacketConn::Close() {
  std::lock_guard lock(closeMutex_);
  if (closed_->fired()) return Error::ErrClosed;
  closed_->fire();
  core_->peers->actor.block([this] { core_->peers->_closeAll(); });
  core_->router->actor.block([this] { core_->router->_shutdown(); });
  return Status::success();
}

}  // namespace corbel::network
