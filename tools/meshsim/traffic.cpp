/*
 * Sends numbered datagrams over a fixed list of flows and judges the mesh by which of them arrive.
 * The constructor draws the flows and starts the readers, whose callback records arrivals in
 * atomics that the sending side polls. Each payload carries its flow index and a round: round 0 is
 * for discovery and warm-up, round 1 for the measurement, and rounds from 2 up for recovery.
 * measure() finds paths, warms up sessions if the mesh is encrypted, sends round 1 and prints
 * delivery and stretch. recover() then breaks the mesh and sends new rounds until the watched
 * flows deliver again.
 */
#include "tools/meshsim/traffic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "src/address/address.hpp"

namespace ostrelld::meshsim {

namespace {

using namespace std::chrono;

// Sizes `delivered_` and bounds the round accepted from a payload, so a round can index that
// vector directly.
constexpr std::uint32_t kRounds = 1 << 16;
// Three 4-byte words at offsets 0, 4 and 8. It is also the smallest payload sent, whatever size
// was asked for.
constexpr std::size_t kHeader = 12;  // flow index, round, warm-up pass
// Sets the sampling step rather than a strict cap: 9900 flows give a step of 9900 / 2000 = 4 and
// so 2475 samples.
constexpr std::size_t kMaxStretchSamples = 2000;
constexpr std::uint64_t kWindow = 2048;  // datagrams in flight while measuring

// Host byte order is enough, as sender and reader are in one process. memcpy avoids any alignment
// demand on the buffer.
void put32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Must stay the same mapping as the bloom transform that run() installs, or lookups would ask for
// keys the filters don't hold.
corbel::types::PublicKey partial_key(const corbel::types::PublicKey& key) {
  return address::GetKey(*address::AddrForKey(key));
}

struct handshakes {
  std::uint64_t opened = 0, inits = 0, acks = 0;
};

// Totals since the mesh began, so callers subtract two readings. Without encryption the loop body
// never runs and the counts stay zero. Relaxed loads suffice for plain statistics.
handshakes count_handshakes(mesh::mesh& m) {
  handshakes h;
  for (std::size_t i = 0; m.encrypted() && i < m.size(); ++i) {
    const auto& c = m.sealed(i).counters;
    h.opened += c.sessionsOpened.load(std::memory_order_relaxed);
    h.inits += c.initsSent.load(std::memory_order_relaxed);
    h.acks += c.acksSent.load(std::memory_order_relaxed);
  }
  return h;
}

// An atomic maximum. A failed exchange reloads `seen`, so the loop ends once the stored value is
// at least `value`; an old datagram arriving late can't lower it.
void raise(std::atomic<std::uint32_t>& to, std::uint32_t value) {
  std::uint32_t seen = to.load();
  while (seen < value && !to.compare_exchange_weak(seen, value)) {
  }
}

double percent(std::uint64_t part, std::uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

}  // namespace

traffic_run::traffic_run(mesh::mesh& m, const settings& s)
    : mesh_(m), settings_(s), delivered_(kRounds) {
  std::mt19937_64 rng(s.seed ^ 0x5eed);
  const std::size_t n = m.size();
  if (s.traffic == settings::traffic_mode::all_pairs) {
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        if (a != b) flows_.push_back({a, b});
      }
    }
  } else {
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    // Two equal picks are thrown away, so a mesh of one node would loop forever without the `n >
    // 1` test. The same pair may be drawn more than once, and each draw is a flow of its own.
    while (flows_.size() < s.count && n > 1) {
      const std::size_t a = pick(rng);
      const std::size_t b = pick(rng);
      if (a != b) flows_.push_back({a, b});
    }
  }
  // Atomics can't be copied or moved, which rules out resizing; a new vector of the right length
  // is moved in instead.
  last_round_ = std::vector<std::atomic<std::uint32_t>>(flows_.size());
  warm_ = std::vector<std::atomic<std::uint32_t>>(flows_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (s.mismatched(i)) mismatched_keys_.push_back(m.key(i));
  }
  // Started last, because the callback reads the flows and mismatched keys without a lock and
  // indexes the per-flow vectors. Those must be complete by now and keep their size afterwards.
  m.start_readers([this](std::size_t dst, const corbel::types::PublicKey& from,
                         std::span<const std::uint8_t> payload) {
    // Tested before the payload is parsed, so anything that gets across a password boundary is
    // counted, even if it is too short to hold a header.
    if (settings_.mismatched(dst) || std::find(mismatched_keys_.begin(), mismatched_keys_.end(),
                                               from) != mismatched_keys_.end()) {
      ++apart_delivered_;
      return;
    }
    if (payload.size() < kHeader) return;
    const std::uint32_t index = get32(payload.data());
    const std::uint32_t round = get32(payload.data() + 4);
    // Index and round come out of the payload, so both are bounded before they are used as
    // subscripts. The destination must also match the flow's.
    if (index >= flows_.size() || flows_[index].dst != dst || round >= kRounds) return;
    ++delivered_[round];
    raise(last_round_[index], round);
    if (round == 0) raise(warm_[index], get32(payload.data() + 8));
  });
}

// `f` must be a reference into `flows_`, not a copy: its index is computed from its address.
bool traffic_run::send(const flow& f, std::uint32_t round, std::uint32_t pass) {
  std::vector<std::uint8_t> payload(std::max(settings_.size, kHeader));
  put32(payload.data(), static_cast<std::uint32_t>(&f - flows_.data()));
  put32(payload.data() + 4, round);
  put32(payload.data() + 8, pass);
  return static_cast<bool>(mesh_.write(f.src, mesh_.key(f.dst), payload));
}

void traffic_run::discover(const flow& f, bool back) {
  const std::size_t src = back ? f.dst : f.src;
  const std::size_t dst = back ? f.src : f.dst;
  // With the transform on, the filters work on partial keys, so the lookup has to carry one too.
  if (settings_.address_transform) {
    mesh_.node(src).SendLookup(partial_key(mesh_.key(dst)));
  } else if (mesh_.encrypted()) {
    // A datagram would start a handshake whose answer may find no way back yet, and a responder
    // does not answer the same init twice: such a flow would wait for the session to expire.
    mesh_.node(src).SendLookup(mesh_.key(dst));
  } else {
    // Round 0 keeps these probes out of the measured count, and pass 0 leaves the warm-up record
    // as it was.
    send(f, 0);
  }
}

// Each pass starts discovery for the pending directions, sleeps four maintenance periods and keeps
// those still without a path. The limit is tested between passes, so the last one may run past it.
// A limit of zero returns false without trying.
bool traffic_run::wait_for_paths(nanoseconds limit) {
  // Like any application, retry the flows still without a path: a lookup made before the bloom
  // filters settled finds nobody to ask. Sessions need the way back as well, for handshakes.
  const auto start = steady_clock::now();
  std::vector<std::pair<std::size_t, bool>> pending;  // flow index, the way back
  for (std::size_t i = 0; i < flows_.size(); ++i) {
    pending.emplace_back(i, false);
    if (mesh_.encrypted()) pending.emplace_back(i, true);
  }
  while (steady_clock::now() - start < limit) {
    for (auto [i, back] : pending) discover(flows_[i], back);
    std::this_thread::sleep_for(mesh_.maintenance_period() * 4);
    decltype(pending) still;
    for (std::size_t node = 0; node < mesh_.size(); ++node) {
      auto& r = *mesh_.node(node).core().router;
      // The path table is queried inside the router's actor. Grouping by source node takes one
      // block per node and pass, rather than one per flow.
      r.actor.block([&] {
        for (auto [i, back] : pending) {
          const std::size_t src = back ? flows_[i].dst : flows_[i].src;
          const std::size_t dst = back ? flows_[i].src : flows_[i].dst;
          if (src == node && !r.pathfinder._hasPath(mesh_.key(dst))) still.emplace_back(i, back);
        }
      });
    }
    // A direction that once had a path is dropped from the list and not checked again.
    pending.swap(still);
    if (pending.empty()) return true;
  }
  return false;
}

bool traffic_run::warm_up(nanoseconds limit) {
  // During a handshake only the latest datagram per peer is held, so passes of datagrams go until
  // one arrives whole; each pass also keeps the working sessions from going idle. Two ends that
  // open their session at once can end on different keys and take many attempts to agree: each
  // pair's session is opened from its lower index first, then every flow joins.
  const auto until = steady_clock::now() + limit;
  // A quarter of the maintenance period, but at least 10 ms, is how long a pass waits for its
  // datagrams before the next is sent.
  const auto pause = std::max<nanoseconds>(mesh_.maintenance_period() / 4, milliseconds(10));
  for (const bool lower_only : {true, false}) {
    // In the first stage a flow 3 to 7 is warmed and 7 to 3 is held back; the second stage warms
    // both. Flows that cross a password boundary are left out of both stages, since waiting for
    // them would use up the limit.
    const auto warming = [&](const flow& f) { return !apart(f) && !(lower_only && f.src > f.dst); };
    for (bool whole = false; !whole;) {
      if (steady_clock::now() >= until) return false;
      ++passes_;
      for (const auto& f : flows_) {
        if (warming(f)) send(f, 0, passes_);
      }
      const auto pass_start = steady_clock::now();
      do {
        std::this_thread::sleep_for(milliseconds(2));
        whole = true;
        for (std::size_t i = 0; i < flows_.size() && whole; ++i) {
          // Arrivals must belong to the current pass: during pass 3, a late datagram of pass 2
          // leaves `warm_` at 2 and the flow still counts as waiting. `passes_` runs on through
          // both stages, so the second can't be satisfied by arrivals from the first.
          whole = !warming(flows_[i]) || warm_[i].load() >= passes_;
        }
      } while (!whole && steady_clock::now() - pass_start < pause);
    }
  }
  return true;
}

// Missing paths or a failed warm-up don't end the measurement; the figures are still printed and
// the result becomes false. `limit` is applied to each step from that step's own start.
bool traffic_run::measure() {
  const std::uint64_t lookups0 = mesh_.counters().by_type[6].load();
  const handshakes handshakes0 = count_handshakes(mesh_);
  const auto start = steady_clock::now();
  // Discovery: a lookup per flow (by the partial key of the address when asked to), retried.
  const auto limit = duration_cast<nanoseconds>(duration<double>(settings_.limit_seconds));
  const bool found = wait_for_paths(limit);
  fmt::print("path discovery: {} in {:.3f} s, {} lookup frames\n",
             found ? "every path known" : "SOME PATHS MISSING",
             duration<double>(steady_clock::now() - start).count(),
             mesh_.counters().by_type[6].load() - lookups0);
  fmt::print("  frames by type:");
  for (std::size_t t = 0; t < mesh_.counters().by_type.size(); ++t) {
    fmt::print(" {}={}", t, mesh_.counters().by_type[t].load());
  }
  fmt::print("\n");
  bool ready = true;
  if (mesh_.encrypted()) {
    const auto warm_start = steady_clock::now();
    ready = warm_up(limit);
    fmt::print(
        "warm-up: {} after {} passes, {:.3f} s\n",
        ready ? "every flow between nodes of one password delivers" : "SOME FLOWS DO NOT DELIVER",
        passes_, duration<double>(steady_clock::now() - warm_start).count());
  }

  // In random mode `count` has already set the number of flows, so each sends one datagram; in
  // all-pairs mode each flow sends `count` of them.
  const std::size_t per_flow =
      settings_.traffic == settings::traffic_mode::all_pairs ? settings_.count : 1;
  std::size_t sent = 0;        // on flows that must deliver
  std::size_t sent_apart = 0;  // to or from a node with another password
  const auto send_start = steady_clock::now();
  // A bounded number in flight, so that no link's queue has to drop: the run measures delivery
  // and speed, not the drop rule.
  for (std::size_t k = 0; k < per_flow; ++k) {
    for (const auto& f : flows_) {
      // Kept out of `sent`, because datagrams that are not meant to arrive would fill the window
      // and stall the rest.
      if (apart(f)) {
        sent_apart += send(f, 1) ? 1 : 0;
        continue;
      }
      // Holds back while 2048 datagrams are unaccounted for. Once the limit has passed, the rest
      // are sent without waiting, so lost datagrams can't block the loop for good.
      while (sent - delivered_[1].load() >= kWindow && steady_clock::now() - send_start < limit) {
        std::this_thread::sleep_for(microseconds(100));
      }
      // A datagram that was refused is not counted, so the final comparison expects just those
      // that were taken.
      sent += send(f, 1) ? 1 : 0;
    }
  }
  const auto send_time = steady_clock::now() - send_start;
  const auto wait_start = steady_clock::now();
  while (delivered_[1].load() < sent && steady_clock::now() - wait_start < limit) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto total = steady_clock::now() - send_start;
  const std::uint64_t got = delivered_[1].load();
  fmt::print("traffic: {} of {} datagrams delivered ({:.2f} %){}, {} B each\n", got, sent,
             percent(got, sent),
             settings_.password_mismatch ? " between nodes of one password" : "",
             std::max(settings_.size, kHeader));
  fmt::print("  sending took {:.3f} s, delivery done after {:.3f} s ({:.0f} datagrams/s)\n",
             duration<double>(send_time).count(), duration<double>(total).count(),
             static_cast<double>(got) / duration<double>(total).count());
  if (mesh_.encrypted()) {
    const handshakes h = count_handshakes(mesh_);
    const double phase = duration<double>(steady_clock::now() - start).count();
    fmt::print(
        "  sessions: {} set up (each end counts) in the {:.3f} s of the phase ({:.0f} per "
        "second), {} inits and {} acks sent\n",
        h.opened - handshakes0.opened, phase,
        static_cast<double>(h.opened - handshakes0.opened) / phase, h.inits - handshakes0.inits,
        h.acks - handshakes0.acks);
  }
  const std::uint64_t got_apart = apart_delivered_.load();
  if (settings_.password_mismatch) {
    fmt::print("  another password: {} nodes, {} datagrams to or from them, {} delivered{}\n",
               settings_.password_mismatch, sent_apart, got_apart,
               got_apart ? " (NONE MAY BE)" : "");
  }
  report_stretch();
  // Delivery must be exact: one lost datagram, or one that crossed a password boundary, fails the
  // phase.
  return found && ready && got == sent && got_apart == 0;
}

void traffic_run::report_stretch() {
  std::vector<double> stretch;
  std::size_t untraceable = 0;
  const std::size_t step = std::max<std::size_t>(1, flows_.size() / kMaxStretchSamples);
  for (std::size_t i = 0; i < flows_.size(); i += step) {
    const auto& f = flows_[i];
    auto hops = mesh_.trace(f.src, f.dst);
    auto shortest = mesh_.shortest_hops(f.src, f.dst);
    // A shortest distance of zero is set aside with the untraceable flows, as it would be the
    // divisor below.
    if (!hops || !shortest || *shortest == 0) {
      ++untraceable;
      continue;
    }
    // The trace lists nodes, one more than its hops: 4 nodes are 3 hops, and against a shortest
    // route of 2 that is a stretch of 1.5.
    stretch.push_back(static_cast<double>(hops->size() - 1) / static_cast<double>(*shortest));
  }
  if (stretch.empty()) {
    fmt::print("  stretch: no traceable flow\n");
    return;
  }
  std::sort(stretch.begin(), stretch.end());
  // For an even number of samples this takes the upper of the two middle values.
  fmt::print("  stretch (hops taken / shortest hops) over {} flows: median {:.2f}, worst {:.2f}",
             stretch.size(), stretch[stretch.size() / 2], stretch.back());
  if (untraceable) fmt::print(", {} untraceable", untraceable);
  fmt::print("\n");
}

// The clock starts before the breakage, so the time reported includes making it. Its resolution is
// about one maintenance period, the pause between rounds.
bool traffic_run::recover(const std::function<void()>& breakage) {
  const auto start = steady_clock::now();
  breakage();
  // Flows whose ends are alive and still connected must flow again.
  std::vector<std::size_t> watched;
  const std::size_t step = std::max<std::size_t>(1, flows_.size() / kMaxStretchSamples);
  for (std::size_t i = 0; i < flows_.size(); i += step) {
    const auto& f = flows_[i];
    // Judged after the breakage, so flows with a dead end or with their ends in separate parts are
    // not waited for. If no flow is left to watch, the first check succeeds.
    if (!apart(f) && mesh_.alive(f.src) && mesh_.alive(f.dst) &&
        mesh_.shortest_hops(f.src, f.dst)) {
      watched.push_back(i);
    }
  }
  const auto limit = duration_cast<nanoseconds>(duration<double>(settings_.limit_seconds));
  // Starting at 2 separates these datagrams from the warm-up and the measurement, so a straggler
  // from round 1 can't pass for recovery.
  for (std::uint32_t round = 2; round < kRounds; ++round) {
    for (std::size_t i : watched) send(flows_[i], round);
    std::this_thread::sleep_for(mesh_.maintenance_period());
    // An arrival from any recovery round counts, not just the newest, so a route slower than one
    // maintenance period is still recognised.
    const bool all = std::all_of(watched.begin(), watched.end(),
                                 [&](std::size_t i) { return last_round_[i].load() >= 2; });
    if (all) {
      fmt::print("traffic flows again after {:.3f} s ({} flows watched)\n",
                 duration<double>(steady_clock::now() - start).count(), watched.size());
      return true;
    }
    if (steady_clock::now() - start > limit) break;
  }
  // Counted afresh, so arrivals since the last check are included in the failure message.
  const auto flowing = std::count_if(watched.begin(), watched.end(),
                                     [&](std::size_t i) { return last_round_[i].load() >= 2; });
  fmt::print("traffic NOT restored within the limit: {} of {} watched flows deliver\n", flowing,
             watched.size());
  return false;
}

}  // namespace ostrelld::meshsim
