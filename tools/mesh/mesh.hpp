// A mesh of in-process routing nodes joined by in-memory pipes, in any topology: the test bed of
// the routing layer's tests and of the mesh simulator. Everything runs the real routing code.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "corbel/actor/stream.hpp"
#include "corbel/encrypted/packet_conn.hpp"
#include "corbel/network/config.hpp"
#include "corbel/network/packet_conn.hpp"
#include "corbel/network/router.hpp"

namespace ostrelld::mesh {

namespace network = corbel::network;
using corbel::types::PublicKey;

// Frames and bytes written on every link, counted at the streams.
struct traffic_counters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::array<std::atomic<std::uint64_t>, 10> by_type{};  // frames per message type
};

enum class topology { line, ring, star, random };
std::optional<topology> parse_topology(std::string_view name);

// Undirected edges between node indices.
using edge_list = std::vector<std::pair<std::size_t, std::size_t>>;
// line, ring, star, or a connected random graph whose average degree is about `degree`.
edge_list make_edges(topology t, std::size_t nodes, std::size_t degree, std::mt19937_64& rng);

class mesh {
 public:
  struct options {
    unsigned threads = 2;
    double time_scale = 1.0;
    std::uint64_t seed = 1;
    std::vector<network::Option> extra;  // after the time scale
    // Links that end on their own (not cut, no node killed) are linked again after a back-off
    // that starts at two maintenance periods and doubles, up to 64, as a link manager redials.
    bool relink = false;
    // Set: every node runs the session layer over its routing connection, with the password this
    // gives for its index (empty: none), and with the session timers scaled like the routing ones.
    std::function<std::string(std::size_t)> password = {};
  };

  mesh(std::size_t nodes, options opts);
  ~mesh();
  mesh(const mesh&) = delete;
  mesh& operator=(const mesh&) = delete;

  std::size_t size() const { return nodes_.size(); }
  // A node's routing connection, and its session layer when the mesh runs one.
  network::PacketConn& node(std::size_t i) { return *nodes_[i]; }
  bool encrypted() const { return !sealed_.empty(); }
  corbel::encrypted::PacketConn& sealed(std::size_t i) { return *sealed_[i]; }
  // Writes a datagram from node i to `dest` through the session layer, if the mesh runs one.
  corbel::types::Result<std::size_t> write(std::size_t i, const PublicKey& dest,
                                           std::span<const std::uint8_t> payload);
  const PublicKey& key(std::size_t i) const { return keys_[i]; }
  corbel::actor::Loop& loop() { return loop_; }

  // Links a and b with a new pipe; links between the same pair may be several.
  void link(std::size_t a, std::size_t b, std::uint8_t prio = 0);
  void link_all(const edge_list& edges);
  // Closes every pipe between a and b.
  void cut(std::size_t a, std::size_t b);
  // Closes the node: its links end, its router stops.
  void kill(std::size_t i);
  bool alive(std::size_t i) const;
  // Links that are still running (both ends count once each).
  std::size_t running_links() const { return running_.load(); }
  // Links that ended on their own and were linked again.
  std::size_t relinked() const { return relinked_.load(); }
  // Groups of alive nodes joined by links whose both ends run; more than one: the mesh is split.
  std::size_t live_components() const;

  network::routerSnapshot snapshot(std::size_t i);
  // Every alive node's own chain verifies, signature by signature.
  bool chains_valid();
  // The smallest key among the alive nodes that `i` can reach over the links it was given (and
  // not cut); for every node at once.
  PublicKey expected_root(std::size_t i) const;
  std::vector<PublicKey> expected_roots() const;
  // The root of every alive node (nothing for the others), asked of all routers at once. Light
  // enough to poll while a large mesh converges: no signature is checked.
  std::vector<std::optional<PublicKey>> roots();
  // Every alive node has the smallest reachable key as root.
  bool agreed();
  // How many alive nodes have the smallest reachable key as root.
  std::size_t agreeing();
  // Waits (polling) until agreed() or `limit` passes; the time it took, or nothing.
  std::optional<std::chrono::nanoseconds> wait_for_agreement(std::chrono::nanoseconds limit);

  const traffic_counters& counters() const { return *counters_; }

  // The node with this key, if any.
  std::optional<std::size_t> index_of(const PublicKey& key) const;
  // Hops between two nodes over live pipes; nothing when they are not connected.
  std::optional<std::size_t> shortest_hops(std::size_t a, std::size_t b) const;
  // The nodes a datagram from `src` to `dst` passes through now, asking each router for its next
  // hop along the path that `src` holds for `dst`; nothing when `src` knows no path or the walk
  // does not arrive.
  std::optional<std::vector<std::size_t>> trace(std::size_t src, std::size_t dst);

  // Starts reading every node (through the session layer, if the mesh runs one), a batch at a
  // time; `deliver` runs on a loop thread for every datagram read.
  using deliver_fn = std::function<void(std::size_t dst, const PublicKey& from,
                                        std::span<const std::uint8_t> payload)>;
  void start_readers(deliver_fn deliver);
  network::Duration maintenance_period() const { return period_; }

 private:
  struct pipe_link {
    std::size_t a, b;
    std::uint8_t prio;
    std::shared_ptr<corbel::actor::Stream> end_a, end_b;
    int ends_running = 0;
    unsigned relinks = 0;
    bool cut = false;
  };

  // Under links_mu_: a new pipe for `l`, and both ends handed to their nodes.
  void connect_locked(const std::shared_ptr<pipe_link>& l);
  void end_ended(const std::shared_ptr<pipe_link>& l);
  // The adjacency of the alive nodes over the links that `use` accepts.
  template <typename Use>
  std::vector<std::vector<std::size_t>> adjacency(Use use) const;

  // Reads many datagrams per call; their buffers stay with the batch and are reused.
  using read_batch = std::vector<network::PacketConn::datagram>;
  template <typename Conn>
  void read_next(std::size_t i, std::shared_ptr<Conn> conn, std::shared_ptr<read_batch> batch);

  corbel::actor::Loop loop_;
  std::vector<std::shared_ptr<network::PacketConn>> nodes_;
  std::vector<std::shared_ptr<corbel::encrypted::PacketConn>> sealed_;
  std::vector<PublicKey> keys_;
  mutable std::mutex links_mu_;  // links_ and alive_, which link tasks change too
  std::vector<bool> alive_;
  std::vector<std::shared_ptr<pipe_link>> links_;
  bool relink_ = false;
  std::shared_ptr<traffic_counters> counters_;
  std::atomic<std::size_t> running_{0};  // link tasks
  std::atomic<std::size_t> relinked_{0};
  std::atomic<std::size_t> readers_{0};  // nodes read by start_readers
  std::shared_ptr<deliver_fn> deliver_;
  network::Duration period_;
};

}  // namespace ostrelld::mesh
