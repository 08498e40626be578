/*
 * Builds a network of routing nodes inside one process, joins them with in-memory pipes, and
 * compares what the routers report with what the link graph predicts. Linking two nodes wraps both
 * pipe ends in counting streams and spawns one task per end; when both tasks have ended, the link
 * may be scheduled to come back. Link tasks and relink timers take links_mu_, the same lock that
 * link, cut and kill hold to change links_ and alive_. Router state is read inside each router's
 * actor, while the expected answers come from graph searches over adjacency().
 */
#include "tools/mesh/mesh.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <numeric>
#include <thread>

#include "corbel/actor/pipe.hpp"
#include "corbel/network/peers.hpp"
#include "corbel/network/wire.hpp"

namespace ostrelld::mesh {

namespace asio = boost::asio;
using corbel::actor::Stream;

namespace {

// Passes everything through and counts the frames and bytes written. Its own `bytes_read` and
// `bytes_written` stay zero (counting reads would wrap every handler); the inner stream counts.
class counting_stream final : public Stream {
 public:
  counting_stream(std::shared_ptr<Stream> inner, std::shared_ptr<traffic_counters> counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  boost::asio::any_io_executor executor() const override { return inner_->executor(); }

  void async_read_some(std::span<std::uint8_t> into, ReadHandler done) override {
    inner_->async_read_some(into, std::move(done));
  }

  void async_write_all(std::span<const std::uint8_t> data, WriteHandler done) override {
    count(data);
    inner_->async_write_all(data, std::move(done));
  }

  void async_write_owned(corbel::types::PacketBuffer data, OwnedWriteHandler done) override {
    // Counted before the call below, because the buffer is moved away there.
    count(data);
    inner_->async_write_owned(std::move(data), std::move(done));
  }

  void close() override { inner_->close(); }
  corbel::types::Status set_deadline(std::optional<TimePoint> d) override {
    return inner_->set_deadline(d);
  }
  void cancel() override { inner_->cancel(); }
  std::string local_address() const override { return inner_->local_address(); }
  std::string remote_address() const override { return inner_->remote_address(); }

 private:
  // Only the writer of the link writes, one call at a time.
  void count(std::span<const std::uint8_t> data) {
    counters_->bytes += data.size();
    for (std::size_t i = 0; i < data.size();) {
      if (type_pending_) {
        type_pending_ = false;
        // A type beyond the table is left out of by_type but is still in frames and bytes.
        if (data[i] < counters_->by_type.size()) ++counters_->by_type[data[i]];
      }
      if (skip_ > 0) {
        const std::size_t n = std::min<std::uint64_t>(skip_, data.size() - i);
        skip_ -= n;
        i += n;
        continue;
      }
      if (length_.feed(data[i++]) == network::wireUintReader::step::done) {
        skip_ = length_.value();
        length_.reset();
        // An empty frame has no type byte; without this check the next frame's length would be
        // taken for a type.
        type_pending_ = skip_ > 0;
        ++counters_->frames;
      }
    }
  }

  std::shared_ptr<Stream> inner_;
  std::shared_ptr<traffic_counters> counters_;
  network::wireUintReader length_;
  std::uint64_t skip_ = 0;
  bool type_pending_ = false;  // the next byte is a frame's type
};

}  // namespace

std::optional<topology> parse_topology(std::string_view name) {
  if (name == "line") return topology::line;
  if (name == "ring") return topology::ring;
  if (name == "star") return topology::star;
  if (name == "random") return topology::random;
  return std::nullopt;
}

// Fewer than two nodes give no edges. The result never holds a self-loop or a repeated pair: a
// ring of two would repeat its single edge, so the closing edge needs at least three nodes.
edge_list make_edges(topology t, std::size_t nodes, std::size_t degree, std::mt19937_64& rng) {
  edge_list edges;
  if (nodes < 2) return edges;
  switch (t) {
    case topology::line:
    case topology::ring:
      for (std::size_t i = 0; i + 1 < nodes; ++i) edges.emplace_back(i, i + 1);
      if (t == topology::ring && nodes > 2) edges.emplace_back(nodes - 1, 0);
      break;
    case topology::star:
      for (std::size_t i = 1; i < nodes; ++i) edges.emplace_back(0, i);
      break;
    case topology::random: {
      // A random spanning tree keeps the graph connected; random extra edges raise the degree.
      std::vector<std::size_t> order(nodes);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      std::set<std::pair<std::size_t, std::size_t>> seen;
      auto add = [&](std::size_t a, std::size_t b) {
        // The pair is stored smallest first, so 3-7 and 7-3 count as the same edge.
        if (a == b) return;
        if (!seen.insert({std::min(a, b), std::max(a, b)}).second) return;
        edges.emplace_back(a, b);
      };
      for (std::size_t i = 1; i < nodes; ++i) {
        // Each node in the shuffled order joins one placed before it, which gives nodes - 1
        // distinct edges and no cycle.
        add(order[i], order[std::uniform_int_distribution<std::size_t>(0, i - 1)(rng)]);
      }
      // Each edge adds to the degree of two nodes, hence the half: 10 nodes of degree 4 need 20
      // edges, 9 from the tree and 11 extra. A degree too low for a connected graph leaves just
      // the tree.
      const std::size_t target = std::max<std::size_t>(nodes - 1, nodes * degree / 2);
      // The most edges a simple graph can have. With 4 nodes and degree 10 the target is 20 but
      // only 6 pairs exist, and without this cap the loop below would never end.
      const std::size_t complete = nodes * (nodes - 1) / 2;
      std::uniform_int_distribution<std::size_t> pick(0, nodes - 1);
      while (edges.size() < std::min(target, complete)) add(pick(rng), pick(rng));
      break;
    }
  }
  return edges;
}

mesh::mesh(std::size_t nodes, options opts)
    : loop_(opts.threads), relink_(opts.relink), counters_(std::make_shared<traffic_counters>()) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) std::abort();
  std::vector<network::Option> all{network::WithTimeScale(opts.time_scale)};
  all.insert(all.end(), opts.extra.begin(), opts.extra.end());
  // Worked out from the same options the nodes get, so the relink back-off and the polling
  // interval follow the time scale.
  period_ = network::makeConfig(all).maintenancePeriod;

  std::mt19937_64 rng(opts.seed);
  for (std::size_t i = 0; i < nodes; ++i) {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed;
    // The keys depend only on the seed and the index: a larger mesh with the same seed starts with
    // the same keys.
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    corbel::types::PrivateKey secret;
    PublicKey pub;
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
    if (opts.password) {
      const std::string password = opts.password(i);
      auto conn = corbel::encrypted::PacketConn::NewPacketConnWithPassword(
          loop_.io(), secret,
          {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, all,
          corbel::encrypted::sessionConfig{}.scaled(opts.time_scale));
      if (!conn) std::abort();  // generated keys are always valid
      sealed_.push_back(std::move(conn).value());
      // nodes_ holds the routing connection in both modes, so linking, killing and router queries
      // need not know about the session layer.
      nodes_.push_back(sealed_.back()->routing().shared_from_this());
    } else {
      auto conn = network::PacketConn::NewPacketConn(loop_.io(), secret, all);
      if (!conn) std::abort();
      nodes_.push_back(std::move(conn).value());
    }
    keys_.push_back(pub);
    alive_.push_back(true);
  }
}

mesh::~mesh() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) kill(i);
  // Let the link tasks see their closed pipes and finish before the loop stops.
  for (int i = 0; i < 2000 && running_.load() + readers_.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  loop_.stop();
}

void mesh::link(std::size_t a, std::size_t b, std::uint8_t prio) {
  std::lock_guard lock(links_mu_);
  links_.push_back(std::make_shared<pipe_link>(pipe_link{a, b, prio, nullptr, nullptr}));
  connect_locked(links_.back());
}

void mesh::connect_locked(const std::shared_ptr<pipe_link>& l) {
  auto [pa, pb] = corbel::actor::make_pipe(loop_.io());
  l->end_a = std::make_shared<counting_stream>(pa, counters_);
  l->end_b = std::make_shared<counting_stream>(pb, counters_);
  // Set before either task is spawned, since each one decrements it when it ends.
  l->ends_running = 2;
  auto run = [this, l](std::shared_ptr<network::PacketConn> conn, PublicKey peer,
                       std::shared_ptr<Stream> stream) {
    ++running_;
    // co_spawn is given the lambda, not an awaitable made from it, and keeps its captures alive
    // for as long as the coroutine runs.
    asio::co_spawn(
        loop_.io(),
        [this, l, conn, peer, stream]() -> asio::awaitable<void> {
          auto running = conn->asyncHandleConn(peer, stream, l->prio);
          (void)co_await std::move(running);
          --running_;
          // end_ended takes links_mu_ itself, so the task must not hold it here.
          end_ended(l);
        },
        asio::detached);
  };
  // Each node is told the key of the node at the other end as its peer.
  run(nodes_[l->a], keys_[l->b], l->end_a);
  run(nodes_[l->b], keys_[l->a], l->end_b);
}

// Runs once per end, and only the second call goes past the first condition, so a link is never
// reconnected while one of its old ends still runs. Links that were cut or lost a node stay down.
void mesh::end_ended(const std::shared_ptr<pipe_link>& l) {
  std::lock_guard lock(links_mu_);
  if (--l->ends_running > 0 || !relink_ || l->cut || !alive_[l->a] || !alive_[l->b]) return;
  // The shift stops at 5: the delays are 2, 4, 8, 16, 32 and then 64 periods for each later
  // attempt. relinks is not reset when a link comes back.
  const auto delay = 2 * period_ * (1u << std::min(l->relinks, 5u));
  ++l->relinks;
  auto timer = std::make_shared<asio::steady_timer>(loop_.io(), delay);
  // The handler holds the timer as well as the link; without that, the timer would be destroyed on
  // return and the wait cancelled.
  timer->async_wait([this, l, timer](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lock(links_mu_);
    // Checked again because the link may have been cut, or a node killed, during the delay.
    if (l->cut || !alive_[l->a] || !alive_[l->b]) return;
    ++relinked_;
    connect_locked(l);
  });
}

void mesh::link_all(const edge_list& edges) {
  for (auto [a, b] : edges) link(a, b);
}

void mesh::cut(std::size_t a, std::size_t b) {
  std::lock_guard lock(links_mu_);
  std::erase_if(links_, [&](const std::shared_ptr<pipe_link>& l) {
    if (!((l->a == a && l->b == b) || (l->a == b && l->b == a))) return false;
    // Marked before the ends close and under the lock, so end_ended finds the flag set. A link
    // waiting for its timer is still in links_ and is stopped the same way.
    l->cut = true;
    l->end_a->close();
    l->end_b->close();
    return true;
  });
}

void mesh::kill(std::size_t i) {
  {
    std::lock_guard lock(links_mu_);
    if (!alive_[i]) return;
    // Cleared before the node closes, so the link tasks that end as a result do not schedule a
    // relink. A second kill of the same node returns above.
    alive_[i] = false;
    std::erase_if(links_, [&](const std::shared_ptr<pipe_link>& l) {
      if (l->a != i && l->b != i) return false;
      l->cut = true;
      return true;
    });
  }
  (void)nodes_[i]->Close();
}

bool mesh::alive(std::size_t i) const {
  std::lock_guard lock(links_mu_);
  return alive_[i];
}

template <typename Use>
std::vector<std::vector<std::size_t>> mesh::adjacency(Use use) const {
  std::vector<std::vector<std::size_t>> adj(size());
  std::lock_guard lock(links_mu_);
  for (const auto& l : links_) {
    if (!use(*l) || !alive_[l->a] || !alive_[l->b]) continue;
    adj[l->a].push_back(l->b);
    adj[l->b].push_back(l->a);
  }
  return adj;
}

std::size_t mesh::live_components() const {
  // Stricter than expected_roots and shortest_hops, which also count links that are down but not
  // cut, such as one waiting to be relinked.
  const auto adj = adjacency([](const pipe_link& l) { return l.ends_running == 2; });
  std::vector<bool> seen(size());
  std::size_t components = 0;
  for (std::size_t start = 0; start < size(); ++start) {
    if (seen[start] || !alive(start)) continue;
    ++components;
    std::vector<std::size_t> todo{start};
    seen[start] = true;
    while (!todo.empty()) {
      const std::size_t n = todo.back();
      todo.pop_back();
      for (std::size_t m : adj[n]) {
        if (!seen[m]) {
          seen[m] = true;
          todo.push_back(m);
        }
      }
    }
  }
  return components;
}

network::routerSnapshot mesh::snapshot(std::size_t i) {
  auto& r = *nodes_[i]->core().router;
  return r.actor.block([&r] { return r._snapshot(); }).value();
}

bool mesh::chains_valid() {
  for (std::size_t i = 0; i < size(); ++i) {
    if (alive_[i] && !snapshot(i).chainValid) return false;
  }
  return true;
}

std::vector<PublicKey> mesh::expected_roots() const {
  const auto adj = adjacency([](const pipe_link&) { return true; });
  std::vector<PublicKey> roots(size());
  std::vector<bool> seen(size());
  for (std::size_t start = 0; start < size(); ++start) {
    if (seen[start]) continue;
    std::vector<std::size_t> group{start};
    seen[start] = true;
    PublicKey best = keys_[start];
    // group is both the search queue and the result, growing while it is walked, so it is indexed
    // rather than iterated. A killed node has no neighbours here and gets its own key.
    for (std::size_t k = 0; k < group.size(); ++k) {
      best = std::min(best, keys_[group[k]]);
      for (std::size_t m : adj[group[k]]) {
        if (!seen[m]) {
          seen[m] = true;
          group.push_back(m);
        }
      }
    }
    for (std::size_t n : group) roots[n] = best;
  }
  return roots;
}

PublicKey mesh::expected_root(std::size_t i) const {
  return expected_roots()[i];
}

// Sends the question to each alive router without waiting in between, then blocks until the last
// answer is in. The answers are shared with the handlers, which write each root under its node's
// index.
std::vector<std::optional<PublicKey>> mesh::roots() {
  struct answers {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
    std::vector<std::optional<PublicKey>> roots;
  };
  auto a = std::make_shared<answers>();
  a->roots.resize(size());
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < size(); ++i) {
    if (alive(i)) asked.push_back(i);
  }
  // Set before the first question goes out; counting up while asking could let an early answer
  // bring it to zero too soon. With no node alive it is zero and the wait returns at once.
  a->left = asked.size();
  for (std::size_t i : asked) {
    auto& r = *nodes_[i]->core().router;
    r.actor.act([&r, a, i] {
      const PublicKey root = r._getRootAndPath(r.core.crypto.publicKey).root;
      std::lock_guard lock(a->mu);
      a->roots[i] = root;
      if (--a->left == 0) a->cv.notify_one();
    });
  }
  std::unique_lock lock(a->mu);
  a->cv.wait(lock, [&] { return a->left == 0; });
  return a->roots;
}

std::size_t mesh::agreeing() {
  const auto expected = expected_roots();
  const auto actual = roots();
  std::size_t n = 0;
  for (std::size_t i = 0; i < size(); ++i) {
    // Killed nodes have no answer and are not counted, which lets agreed() compare the result with
    // the number of alive nodes.
    if (actual[i] && *actual[i] == expected[i]) ++n;
  }
  return n;
}

bool mesh::agreed() {
  std::size_t alive_nodes = 0;
  for (std::size_t i = 0; i < size(); ++i) alive_nodes += alive(i) ? 1 : 0;
  return agreeing() == alive_nodes;
}

std::optional<std::chrono::nanoseconds> mesh::wait_for_agreement(std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  // A quarter of the maintenance period, but at least a millisecond: a period of 2 ms would give
  // 0.5 ms and is raised to 1 ms.
  const auto poll = std::max<std::chrono::nanoseconds>(period_ / 4, std::chrono::milliseconds(1));
  // The limit is tested only before a check, so a check that starts in time may return slightly
  // more than the limit, and a limit of zero returns nothing without checking.
  while (std::chrono::steady_clock::now() - start < limit) {
    if (agreed()) return std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_for(poll);
  }
  return std::nullopt;
}

std::optional<std::size_t> mesh::index_of(const PublicKey& key) const {
  auto it = std::find(keys_.begin(), keys_.end(), key);
  if (it == keys_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys_.begin());
}

std::optional<std::size_t> mesh::shortest_hops(std::size_t a, std::size_t b) const {
  const auto adj = adjacency([](const pipe_link&) { return true; });
  std::vector<std::size_t> dist(size(), SIZE_MAX);
  std::vector<std::size_t> queue{a};
  dist[a] = 0;
  // Breadth-first, so the first time b is taken from the queue its distance is the shortest.
  // Asking for a node's distance to itself gives 0.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t n = queue[head];
    if (n == b) return dist[n];
    for (std::size_t m : adj[n]) {
      if (dist[m] == SIZE_MAX) {
        dist[m] = dist[n] + 1;
        queue.push_back(m);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::size_t>> mesh::trace(std::size_t src, std::size_t dst) {
  auto& origin = *nodes_[src]->core().router;
  auto path = origin.actor
                  .block([&origin, key = keys_[dst]]() -> std::optional<network::Path> {
                    const network::Path* p = origin.pathfinder._pathOf(key);
                    if (p == nullptr) return std::nullopt;
                    // Copied inside the actor, because the pointer refers to state that belongs to
                    // the pathfinder.
                    return *p;
                  })
                  .value_or(std::nullopt);
  if (!path) return std::nullopt;
  std::vector<std::size_t> hops{src};
  // Starts at the largest value and is passed on from router to router, so each lookup sees what
  // the previous one left in it.
  std::uint64_t watermark = ~std::uint64_t{0};
  // A walk without repeats visits at most size() nodes, and the last one needs a lookup too, to
  // find that there is no next hop. With 3 nodes that makes 3 lookups; a walk that still goes on
  // is a loop and gives nothing.
  for (std::size_t n = src; hops.size() <= size();) {
    auto& r = *nodes_[n]->core().router;
    auto next = r.actor
                    .block([&]() -> std::optional<PublicKey> {
                      network::peer* p = r._lookup(*path, &watermark);
                      if (p == nullptr) return std::nullopt;
                      return p->key;
                    })
                    .value_or(std::nullopt);
    // No next hop means arrival only at dst; anywhere else it is a dead end.
    if (!next) return n == dst ? std::optional(hops) : std::nullopt;
    auto index = index_of(*next);
    if (!index) return std::nullopt;
    n = *index;
    hops.push_back(n);
  }
  return std::nullopt;
}

void mesh::start_readers(deliver_fn deliver) {
  constexpr std::size_t kBatch = 64;
  deliver_ = std::make_shared<deliver_fn>(std::move(deliver));
  for (std::size_t i = 0; i < size(); ++i) {
    // Counted before the read starts, since the handler decrements it when the connection closes.
    ++readers_;
    if (encrypted()) {
      read_next(i, sealed_[i], std::make_shared<read_batch>(kBatch));
    } else {
      read_next(i, nodes_[i], std::make_shared<read_batch>(kBatch));
    }
  }
}

corbel::types::Result<std::size_t> mesh::write(std::size_t i, const PublicKey& dest,
                                               std::span<const std::uint8_t> payload) {
  if (encrypted()) return sealed_[i]->WriteTo(payload, dest);
  return nodes_[i]->WriteTo(payload, dest);
}

template <typename Conn>
void mesh::read_next(std::size_t i, std::shared_ptr<Conn> conn, std::shared_ptr<read_batch> batch) {
  // Taken before the call, because the capture below moves conn away.
  auto& node = *conn;
  node.asyncReadBatch(*batch, [this, i, conn = std::move(conn), batch,
                               deliver = deliver_](corbel::types::Result<std::size_t> got) mutable {
    if (!got) {  // closed
      --readers_;
      return;
    }
    for (std::size_t k = 0; k < *got; ++k) {
      const auto& d = (*batch)[k];
      (*deliver)(i, d.peer, d.payload);
    }
    // The next read starts only after the whole batch is delivered, so its buffers are not
    // overwritten while in use and one node's datagrams are delivered one after another.
    read_next(i, std::move(conn), std::move(batch));
  });
}

}  // namespace ostrelld::mesh
