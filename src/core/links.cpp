/*
 * Dials the configured links and redials them as they end, accepts incoming connections on
 * listeners, and runs each connection through handshake and routing. An outbound link goes from
 * add to peerTask, which loops over connect, handler and backoff; an inbound one goes from listen
 * through acceptTask and connectionTask to the same handler. The tables _links and _listeners, and
 * the state of their entries, are touched on actor_: coroutines enter it with call, outside
 * threads with block. Tasks are counted in spawn so that shutdown can wait for them, and a
 * periodic timer refreshes the traffic rates.
 */
#include "src/core/links.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>

#include "corbel/network/packet_conn.hpp"
#include "corbel/types/fatal.hpp"
#include "src/address/address.hpp"
#include "src/core/cancel_guard.hpp"
#include "src/core/handshake.hpp"
#include "src/core/ip_rules.hpp"
#include "src/core/link_error.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;
using std::chrono::system_clock;

namespace {

// Errors arrive as the first element of the result instead of being thrown. A cancelled timer wait
// is therefore an ordinary outcome here and does not escape the coroutine as an exception, which
// spawn treats as fatal.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
// How long a stop waits for the tasks to end; they end within a turn or two of the loop once
// their connections are closed and the contexts cancelled.
constexpr auto kTaskEndWait = std::chrono::seconds(10);

// End of stream and a closed connection end a link in order.
bool isOrderly(const Failure& failure) {
  return corbel::actor::is_orderly_end(failure) || failure.is(corbel::types::Error::ErrClosed);
}

// Runs `task` on `executor` and waits for its result, from a thread outside the loop.
template <typename T>
T waitFor(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  // The calling thread blocks in get() below, so calling this on a loop's only thread would
  // deadlock: nothing would be left to run the task. The promise can live on the stack because
  // this frame stays until the result is set.
  std::promise<T> promise;
  auto result = promise.get_future();
  asio::co_spawn(
      executor,
      [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        promise.set_value(co_await std::move(task));
      },
      asio::detached);
  return result.get();
}

}  // namespace

// --- the kick ------------------------------------------------------------------------------------

bool kickSignal::trySend() {
  // Succeeds only while a wait is in progress. A kick at any other time is dropped, not
  // remembered, and a second kick during the same wait returns false because the first one cleared
  // waiting_.
  std::lock_guard lock(mu_);
  if (!waiting_) return false;
  // Asio timers must not be used from two threads at once, so the cancel is posted to the timer's
  // own executor instead of being made on the caller's thread.
  asio::post(waiting_->get_executor(), [timer = waiting_] { timer->cancel(); });
  waiting_.reset();
  return true;
}

// Sleeps until the delay passes, a kick arrives or the context is cancelled; without a delay only
// the last two end it. Returns true for an expired delay and a kick alike, meaning "try again",
// and false once the context is cancelled.
asio::awaitable<bool> kickSignal::wait(std::shared_ptr<corbel::actor::Context> ctx,
                                       std::optional<std::chrono::nanoseconds> delay) {
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  if (delay) {
    timer->expires_after(*delay);
  } else {
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  {
    // The timer is published before the wait starts, so a kick can already arrive now. On a strand
    // its posted cancel runs only after this coroutine suspends in async_wait, and so it is not
    // lost.
    std::lock_guard lock(mu_);
    waiting_ = timer;
  }
  {
    const cancelGuard guard(ctx, executor, [timer] { timer->cancel(); });
    // Checked after the guard is in place: a context cancelled earlier skips the wait, and one
    // cancelled from here on is left to the guard.
    if (!ctx->cancelled()) co_await timer->async_wait(as_result);
  }
  std::lock_guard lock(mu_);
  waiting_.reset();
  co_return !ctx->cancelled();
}

// --- tasks ---------------------------------------------------------------------------------------

links::links(asio::io_context& io, linkEnvironment environment, linkSettings settings)
    : io_(io),
      env_(std::move(environment)),
      settings_(settings),
      actor_(io),
      tcp_(*this),
      tls_(*this, env_.tls),
      socks_(*this, settings_.proxyTimeout),
      quic_(*this, env_.tls),
      ws_(*this),
      wss_(*this),
      kcp_(*this, env_.password),
      rateTimer_(io) {
  actor_.act([this] { _updateAverages(); });
}

links::~links() {
  rateTimer_.cancel();
}

// Gives the task a strand of its own, so its coroutine and the timers it creates on that executor
// never run concurrently with themselves, however many threads run the loop.
void links::spawn(asio::awaitable<void> task) {
  spawn(asio::make_strand(io_), std::move(task));
}

void links::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  {
    // Counted before the task is started, so a task that ends at once cannot bring the count below
    // zero, and shutdown cannot see zero while one is about to start.
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  asio::co_spawn(executor, std::move(task), [this](const std::exception_ptr& e) {
    if (e) corbel::types::fatal("link task failed");
    std::lock_guard lock(tasksMu_);
    if (--tasks_ == 0) tasksDone_.notify_all();
  });
}

// --- configuration -------------------------------------------------------------------------------

Result<linkProtocol*> links::dialerFor(const URI& uri) {
  // The result points at a member of this object: callers do not own it, and it is valid only as
  // long as the links object.
  const std::string scheme = uri.LowerScheme();
  if (scheme == "tcp") return static_cast<linkProtocol*>(&tcp_);
  if (scheme == "tls") return static_cast<linkProtocol*>(&tls_);
  if (scheme == "unix") return static_cast<linkProtocol*>(&unix_);
  if (scheme == "socks" || scheme == "sockstls") return static_cast<linkProtocol*>(&socks_);
  if (scheme == "quic") return static_cast<linkProtocol*>(&quic_);
  if (scheme == "ws") return static_cast<linkProtocol*>(&ws_);
  if (scheme == "wss") return static_cast<linkProtocol*>(&wss_);
  if (scheme == "kcp") return static_cast<linkProtocol*>(&kcp_);
  return linkError(linkErrorKind::schemaUnknown);
}

Status links::add(const URI& uri, const std::string& sintf, linkType type) {
  // An unknown scheme is refused before anything is stored, so peerTask is not started for a link
  // that could never be dialled.
  if (auto dialer = dialerFor(uri); !dialer) return dialer.error();
  auto added = actor_.block([&]() -> Status {
    const linkInfo info{uri.WithoutQuery(), sintf};
    auto options = parseLinkOptions(uri);
    if (!options) return options.error();
    if (const auto existing = _links.find(info); existing != _links.end()) {
      existing->second->kick->trySend();
      return linkError(linkErrorKind::alreadyConfigured);
    }
    auto entry = std::make_shared<link>();
    entry->ctx = env_.ctx->child();
    entry->type = type;
    entry->linkProto = uri.UpperScheme();
    _links[info] = entry;
    spawn(peerTask(entry, uri, info, std::move(*options)));
    return {};
  });
  return added ? *added : Status(corbel::types::Error::ErrClosed);
}

Result<std::shared_ptr<Listener>> links::listen(const URI& uri, const std::string& sintf) {
  // Nothing listens through a proxy.
  const bool dialOnly = uri.LowerScheme() == "socks" || uri.LowerScheme() == "sockstls";
  auto protocol = dialOnly ? linkError(linkErrorKind::schemaUnknown) : dialerFor(uri);
  if (!protocol) return protocol.error();
  auto ctx = env_.ctx->child();
  // The accept task runs on the strand the transport made its listener on.
  auto strand = asio::make_strand(io_);
  auto made = waitFor(strand, (*protocol)->listen(ctx, uri, sintf));
  if (!made) {
    ctx->cancel();
    return made.error();
  }
  auto listener = std::make_shared<Listener>();
  listener->listener = std::move(*made);
  listener->ctx = ctx;
  // Captures the transport and the context but not the Listener itself, which would hold a
  // reference to itself through its own member and never be freed. It can run twice, from shutdown
  // and again at the end of acceptTask, so orderly and already closed results are not logged.
  listener->Cancel = [this, ctx, transport = listener->listener, scheme = uri.UpperScheme()] {
    ctx->cancel();
    if (auto closed = transport->close(); !closed && !isOrderly(closed.error())) {
      env_.log->Warnf("Error closing {} listener {}: {}", scheme, transport->addr(),
                      closed.error().message());
    }
  };
  // Must come before the spawn. acceptTask removes this entry when it ends, and if it failed early
  // and ran its removal first, the dead listener would then be added and stay in the table.
  actor_.block([&] { _listeners[listener.get()] = listener; });
  spawn(strand, acceptTask(listener, uri, sintf));
  return listener;
}

void links::shutdown() {
  actor_.block([this] {
    for (auto& [key, listener] : _listeners) listener->Cancel();
    for (auto& [info, entry] : _links) {
      if (entry->_conn) entry->_conn->conn->close();
    }
  });
  // Waits outside the actor, because ending tasks need it to remove their entries; waiting inside
  // the block above would stall them. Dialling tasks also need their contexts cancelled to leave
  // their loops, which is not done here. After kTaskEndWait this returns even if tasks remain.
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait_for(lock, kTaskEndWait, [this] { return tasks_ == 0; });
}

std::vector<linkState> links::states() {
  std::vector<linkState> out;
  actor_.block([&] {
    for (const auto& [info, entry] : _links) {
      linkState row;
      // A listing is read by people: a password stays hidden.
      row.info = {RedactPassword(info.uri), info.sintf};
      row.type = entry->type;
      row.linkProto = entry->linkProto;
      // Links without a connection are listed too, with the row's default counters and, if there
      // is one, the failure of the last attempt.
      if (entry->_conn) {
        row.connected = true;
        row.rx = entry->_conn->rx();
        row.tx = entry->_conn->tx();
        row.rxrate = entry->_conn->rxrate.load();
        row.txrate = entry->_conn->txrate.load();
      }
      if (entry->_err) row.error = entry->_err->message();
      out.push_back(std::move(row));
    }
  });
  return out;
}

std::vector<std::string> links::listenAddresses() {
  std::vector<std::string> out;
  actor_.block([&] {
    for (const auto& [key, listener] : _listeners) out.push_back(listener->Addr());
  });
  return out;
}

// --- outbound ------------------------------------------------------------------------------------

asio::awaitable<void> links::peerTask(std::shared_ptr<link> entry, URI uri, linkInfo info,
                                      linkOptions options) {
  // The exponent of the next delay: it grows with each failed attempt, returns to 0 when a
  // handshake succeeds, and is -1 after a connection to this node itself.
  std::int32_t counter = 0;
  while (!entry->ctx->cancelled()) {
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto connecting = connect(entry->ctx, uri, info, options);
    auto conn = co_await std::move(connecting);
    if (!conn) {
      co_await actor_.call([&] {
        entry->_conn.reset();
        entry->_err = conn.error();
        entry->_errtime = system_clock::now();
      });
      if (!co_await backoff(*entry, counter, options.maxBackoff)) break;
      continue;
    }
    auto wrapped = std::make_shared<linkConn>(*conn, system_clock::now());
    const bool duplicate = co_await actor_.call([&] {
      // connectionTask fills an entry under the same key if it has no connection, so the slot may
      // have been taken during the dial. The new connection is then closed and this task ends.
      if (entry->_conn) return true;
      entry->_conn = wrapped;
      entry->_err.reset();
      entry->_errtime = system_clock::now();
      return false;
    });
    if (duplicate) {
      (*conn)->close();
      break;
    }
    // The callback runs as soon as the handshake and key checks pass, not when the connection
    // ends, so a link that worked and later broke starts again with the shortest delay.
    auto handling = handler(linkType::persistent, options, wrapped, [&] { counter = 0; });
    auto ended = co_await std::move(handling);
    if (ended && isLinkError(*ended, linkErrorKind::connectToSelf)) {
      counter = -1;
    } else if (ended && !isOrderly(*ended)) {
      env_.log->Debugf("Link {} error: {}\n", uri.host, ended->message());
    }
    (*conn)->close();
    co_await actor_.call([&] {
      entry->_conn.reset();
      entry->_err = ended ? *ended : Failure::text("remote side closed the connection");
      entry->_errtime = system_clock::now();
    });
    if (!co_await backoff(*entry, counter, options.maxBackoff)) break;
  }
  co_await actor_.call([&] {
    // Compares the entry as well as the key, so that an entry stored under the same key by someone
    // else is not removed.
    if (const auto it = _links.find(info); it != _links.end() && it->second == entry) {
      _links.erase(it);
    }
  });
}

asio::awaitable<bool> links::backoff(link& entry, std::int32_t& counter,
                                     std::chrono::nanoseconds maxBackoff) {
  // Incremented before use, so the first retry waits two units: with a unit of 1 s and a maximum
  // of 60 s the delays are 2, 4, 8, 16, 32 and then 60 s. The value -1 becomes 4294967295 as
  // unsigned and is not incremented; delay then stays empty and the link waits for a kick.
  if (static_cast<std::uint32_t>(counter) < 32) ++counter;
  std::optional<std::chrono::nanoseconds> delay;
  if (counter >= 0) {
    // At most 2^32 units: no overflow for any unit up to two seconds.
    delay = std::min<std::chrono::nanoseconds>(settings_.backoffUnit * (std::int64_t{1} << counter),
                                               maxBackoff);
  }
  auto waiting = entry.kick->wait(entry.ctx, delay);
  co_return co_await std::move(waiting);
}

asio::awaitable<Result<StreamPtr>> links::connect(std::shared_ptr<corbel::actor::Context> ctx,
                                                  URI uri, linkInfo info, linkOptions options) {
  auto protocol = dialerFor(uri);
  if (!protocol) co_return protocol.error();
  auto dialling =
      (*protocol)->dial(std::move(ctx), std::move(uri), std::move(info), std::move(options));
  co_return co_await std::move(dialling);
}

asio::awaitable<Result<StreamPtr>> links::findSuitableIP(URI uri, dialFunction dial) {
  auto split = SplitHostPort(uri.host);
  if (!split) co_return split.error();
  std::uint16_t port = 0;
  const auto& digits = split->port;
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text must be a number that fits 16 bits: an empty port, "80x" and "70000" are all
  // refused.
  if (parsed != std::errc() || end != digits.data() + digits.size()) {
    co_return Failure::text(fmt::format("invalid port {:?}", digits));
  }

  std::vector<asio::ip::address> candidates;
  boost::system::error_code ec;
  if (const auto literal = asio::ip::make_address(split->host, ec); !ec) {
    candidates.push_back(literal);
  } else {
    const auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
    const cancelGuard guard(env_.ctx, executor, [resolver] { resolver->cancel(); });
    auto [resolved, results] = co_await resolver->async_resolve(split->host, "", as_result);
    if (resolved) {
      co_return Failure::wrap(fmt::format("lookup {}", split->host), systemError(resolved));
    }
    for (const auto& result : results) candidates.push_back(result.endpoint().address());
  }
  // Applies to literal addresses as well as to looked-up ones, so writing such an address directly
  // in the URI does not get round the filter.
  std::erase_if(candidates, [](const asio::ip::address& ip) {
    return isUnspecified(ip) || isMulticast(ip) || inOverlayNetwork(ip);
  });
  if (candidates.empty()) co_return linkError(linkErrorKind::noSuitableAddresses);

  // Addresses are tried one after another in the resolver's order and the first success wins. If
  // all fail, the caller gets the last error; it is set by then because candidates is not empty.
  std::optional<Failure> last;
  for (const auto& ip : candidates) {
    auto dialling = dial(split->host, ip, port);
    auto conn = co_await std::move(dialling);
    if (conn) co_return std::move(*conn);
    env_.log->Infoln("Dialing", uri.Redacted(), "error:", conn.error().message());
    last = std::move(conn).error();
  }
  co_return std::move(*last);
}

// --- inbound -------------------------------------------------------------------------------------

// The handshakes in progress on one listener, counted on the listener's strand.
struct links::handshakeSlots {
  // The count needs no lock because it is changed only on this strand. Connection tasks run on
  // other strands, which is why release posts its decrement here.
  explicit handshakeSlots(asio::any_io_executor strand) : executor(std::move(strand)) {}
  const asio::any_io_executor executor;
  std::size_t inProgress = 0;
  std::shared_ptr<asio::steady_timer> waiting;  // the accept task, while it waits for a slot

  // From any thread: a handshake ended.
  static void release(const std::shared_ptr<handshakeSlots>& slots) {
    asio::post(slots->executor, [slots] {
      --slots->inProgress;
      if (slots->waiting) slots->waiting->cancel();
    });
  }
};

asio::awaitable<void> links::acceptTask(std::shared_ptr<Listener> listener, URI uri,
                                        std::string sintf) {
  const std::string scheme = uri.UpperScheme();
  env_.log->Infof("{} listener started on {}", scheme, listener->Addr());
  // Named first: g++ 12 destroys a temporary inside co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  auto slots = std::make_shared<handshakeSlots>(executor);
  for (;;) {
    // At the limit no further connection is accepted until a handshake ends. The timer never
    // expires by itself and serves only to be cancelled, by release or by the context, so the
    // condition is tested again after each wake-up.
    while (slots->inProgress >= settings_.handshakesPerListener && !listener->ctx->cancelled()) {
      slots->waiting = std::make_shared<asio::steady_timer>(slots->executor,
                                                            asio::steady_timer::time_point::max());
      const cancelGuard guard(listener->ctx, slots->executor,
                              [timer = slots->waiting] { timer->cancel(); });
      co_await slots->waiting->async_wait(as_result);
      slots->waiting.reset();
    }
    auto conn = co_await listener->listener->accept();
    // Any accept failure ends the listener, and this is the loop's only way out: a cancelled
    // context merely skips the wait above and reaches accept.
    if (!conn) break;
    ++slots->inProgress;
    spawn(connectionTask(std::move(*conn), uri, sintf, slots));
  }
  co_await actor_.call([&] {
    listener->Cancel();
    _listeners.erase(listener.get());
    env_.log->Infof("{} listener stopped on {}", scheme, listener->Addr());
  });
}

asio::awaitable<void> links::connectionTask(StreamPtr conn, URI uri, std::string sintf,
                                            std::shared_ptr<handshakeSlots> slots) {
  URI remote = uri;
  remote.host = conn->remote_address();
  remote.rawQuery.clear();
  // The key is the listener's URI with the client's address as host and no query, so each remote
  // address gets an entry of its own per scheme and interface.
  const linkInfo info{remote.WithoutQuery(), sintf};
  auto wrapped = std::make_shared<linkConn>(conn, system_clock::now());
  auto entry = co_await actor_.call([&]() -> std::shared_ptr<link> {
    auto& slot = _links[info];
    if (!slot) {
      slot = std::make_shared<link>();
      slot->ctx = env_.ctx->child();
      slot->type = linkType::incoming;
      slot->linkProto = uri.UpperScheme();
    }
    if (slot->_conn) return nullptr;
    slot->_conn = wrapped;
    slot->_err.reset();
    slot->_errtime = {};
    return slot;
  });
  if (!entry) {
    conn->close();
    // This path never reaches handler, whose callback normally gives the slot back, so it has to
    // be released here or the listener would lose it for good.
    handshakeSlots::release(slots);
    co_return;
  }
  // The slot is released when the handshake ends, not the connection, so the limit bounds
  // handshakes in progress and not the number of established links.
  auto handling = handler(linkType::incoming, linkOptions{}, wrapped, {},
                          [slots] { handshakeSlots::release(slots); });
  auto ended = co_await std::move(handling);
  if (ended && !isOrderly(*ended)) {
    env_.log->Debugf("Link {} error: {}\n", uri.host, ended->message());
  }
  conn->close();
  co_await actor_.call([&] {
    if (const auto it = _links.find(info); it != _links.end() && it->second == entry) {
      _links.erase(it);
    }
  });
}

// --- one connection ------------------------------------------------------------------------------

asio::awaitable<std::optional<Failure>> links::handler(linkType type, linkOptions options,
                                                       std::shared_ptr<linkConn> conn,
                                                       std::function<void()> onSuccess,
                                                       std::function<void()> handshakeEnded) {
  auto peer = co_await exchangeHandshake(*conn->conn, env_.secret, env_.password,
                                         settings_.handshakeTimeout);
  // Called before the result is looked at, so a failed handshake frees its slot just like a
  // successful one.
  if (handshakeEnded) handshakeEnded();
  if (!peer) co_return std::move(peer).error();
  // Equal keys mean that the node reached itself. peerTask recognises this error and stops
  // redialling on a timer.
  if (sodium_memcmp(peer->data(), env_.publicKey.data(), peer->size()) == 0) {
    co_return linkError(linkErrorKind::connectToSelf);
  }
  // An empty set accepts any key. Incoming connections are handled with default options, and
  // peerTask passes those parsed from the URI.
  if (!options.pinnedEd25519Keys.empty() && !options.pinnedEd25519Keys.contains(*peer)) {
    co_return Failure::text("node public key does not match pinned keys");
  }
  const char* direction = type == linkType::incoming ? "inbound" : "outbound";
  const std::string remote = fmt::format("{}@{}", address::to_string(*address::AddrForKey(*peer)),
                                         conn->conn->remote_address());
  const std::string local = conn->conn->local_address();
  env_.log->Infof("Connected {}: {}, source {}", direction, remote, local);
  // Placed after the key checks, so a peer with the wrong key counts as a failed attempt and the
  // redial delay keeps growing.
  if (onSuccess) onSuccess();
  auto running = env_.routing->asyncHandleConn(*peer, conn->conn, options.priority);
  const Status ended = co_await std::move(running);
  if (ended.ok() || isOrderly(ended.error())) {
    env_.log->Infof("Disconnected {}: {}, source {}", direction, remote, local);
    // Only a success status becomes nullopt. An orderly end is logged without its error but still
    // returned as a failure, and the callers test it with isOrderly themselves.
    if (ended.ok()) co_return std::nullopt;
  } else {
    env_.log->Infof("Disconnected {}: {}, source {}; error: {}", direction, remote, local,
                    ended.error().message());
  }
  co_return ended.error();
}

// --- rates ---------------------------------------------------------------------------------------

void links::_updateAverages() {
  // Returning without scheduling the timer again is what ends the periodic updates.
  if (env_.ctx->cancelled()) return;
  for (auto& [info, entry] : _links) {
    if (!entry->_conn) continue;
    auto& c = *entry->_conn;
    const auto rx = c.rx(), tx = c.tx();
    // The rate is the number of bytes since the previous run, not divided by the interval: a
    // counter going from 1000 to 4500 gives 3500, whatever rateInterval is.
    c.rxrate = rx - c.lastrx;
    c.txrate = tx - c.lasttx;
    c.lastrx = rx;
    c.lasttx = tx;
  }
  scheduleRates();
}

void links::scheduleRates() {
  rateTimer_.expires_after(settings_.rateInterval);
  rateTimer_.async_wait([this](const boost::system::error_code& ec) {
    // The timer's handler runs on the loop, so the update is handed to the actor, which owns the
    // link table. A cancelled wait reports an error and starts nothing.
    if (!ec) actor_.act([this] { _updateAverages(); });
  });
}

}  // namespace ostrelld::core
