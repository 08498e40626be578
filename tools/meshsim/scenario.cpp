/*
 * Runs one simulated mesh from construction to exit status. run() builds and links the nodes,
 * waits for them to agree, and can then measure traffic, break links or nodes, and wait for
 * agreement a second time. One deadline, fixed at the start, bounds both agreement waits and sets
 * the time given to the traffic phases, while a watchdog thread ends the process if that deadline
 * is overrun by too much. A single seeded generator drives the edges and then the breakage, so the
 * order of its draws is part of what a seed reproduces. Failed traffic does not stop the run; it
 * is remembered and turns the exit status to 1.
 */
#include "tools/meshsim/scenario.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "src/address/address.hpp"
#include "tools/meshsim/traffic.hpp"

namespace ostrelld::meshsim {

namespace {

using namespace std::chrono;

// Linux gives ru_maxrss in KiB. It is a high-water mark of the process, so a later report can't
// show less than an earlier one.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct phase_result {
  bool agreed = false;
  nanoseconds took{};  // until agreement, or until the limit
};

// A deadline already past is clamped to a zero wait instead of a negative one. Without agreement,
// `took` falls back to the time measured here.
phase_result wait(mesh::mesh& m, steady_clock::time_point deadline) {
  const auto start = steady_clock::now();
  const auto left = std::max(nanoseconds{}, duration_cast<nanoseconds>(deadline - start));
  const auto took = m.wait_for_agreement(left);
  return {took.has_value(), took.value_or(duration_cast<nanoseconds>(steady_clock::now() - start))};
}

// `frames0` and `bytes0` are counter readings from the start of the phase and are subtracted from
// the totals. CPU time and peak RSS have no such baseline and cover the process so far.
void report(mesh::mesh& m, const char* phase, const phase_result& r, std::uint64_t frames0,
            std::uint64_t bytes0) {
  std::size_t depth = 0;
  std::size_t alive = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!m.alive(i)) continue;
    ++alive;
    // The depth shown is the longest coordinate list among the live nodes.
    depth = std::max(depth, m.snapshot(i).coords.size());
  }
  const std::size_t agreeing = m.agreeing();
  const std::size_t components = m.live_components();
  // Wall time in units of the maintenance period: 3 s with a period of 0.5 s prints as 6.0.
  const double passes = duration<double>(r.took) / duration<double>(m.maintenance_period());
  fmt::print("{}: {}\n", phase, r.agreed ? "agreed" : "NOT AGREED within the limit");
  fmt::print("  nodes alive           {}\n", alive);
  fmt::print("  links running         {}\n", m.running_links() / 2);
  fmt::print("  links relinked        {}\n", m.relinked());
  // Zero components, with no node alive, also prints as connected.
  fmt::print("  link graph            {}\n", components <= 1
                                                 ? std::string("connected")
                                                 : fmt::format("split into {} parts", components));
  fmt::print("  wall time             {:.3f} s\n", duration<double>(r.took).count());
  fmt::print("  maintenance passes    {:.1f}\n", passes);
  fmt::print("  nodes on their root   {} of {} ({:.1f} %)\n", agreeing, alive,
             alive > 0 ? 100.0 * static_cast<double>(agreeing) / static_cast<double>(alive) : 0.0);
  fmt::print("  tree depth            {}\n", depth);
  fmt::print("  chains verify         {}\n", m.chains_valid() ? "yes" : "no");
  fmt::print("  frames exchanged      {}\n", m.counters().frames.load() - frames0);
  fmt::print("  bytes exchanged       {}\n", m.counters().bytes.load() - bytes0);
  fmt::print("  peak RSS              {:.1f} MiB ({:.1f} KiB per node)\n", peak_rss_kib() / 1024.0,
             static_cast<double>(peak_rss_kib()) / static_cast<double>(m.size()));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  fmt::print("  CPU time              {:.1f} s user, {:.1f} s system\n", seconds(usage.ru_utime),
             seconds(usage.ru_stime));
}

// Ends the process if the run outlives its limit by `grace` anyway (a hung phase or teardown).
class run_guard {
 public:
  run_guard(steady_clock::time_point deadline, seconds grace)
      : thread_([this, until = deadline + grace] {
          std::unique_lock lock(mu_);
          if (cv_.wait_until(lock, until, [this] { return done_; })) return;
          fmt::print("meshsim: the run outlived its limit; stopping\n");
          // _Exit runs no destructors, so a teardown that hangs can't hold up the exit as well.
          std::_Exit(1);
        }) {}
  // The flag is set under the mutex so the wake-up can't fall between the thread's check and its
  // sleep. The join comes after the lock is released, since the thread needs the mutex to return.
  ~run_guard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last so that the mutex, condition variable and flag exist before the thread starts
  // using them.
  std::thread thread_;
};

}  // namespace

int run(const settings& s) {
  std::mt19937_64 rng(s.seed);
  const auto build_start = steady_clock::now();
  const auto deadline = build_start + duration_cast<nanoseconds>(duration<double>(s.limit_seconds));
  // Constructed before the mesh and therefore destroyed after it, which keeps the mesh's teardown
  // under guard.
  run_guard guard(deadline, seconds(30));
  // What is left of the run's limit, for the traffic phases.
  const auto limited = [&] {
    settings left = s;
    left.limit_seconds = std::max(0.0, duration<double>(deadline - steady_clock::now()).count());
    return left;
  };
  std::vector<corbel::network::Option> extra;
  if (s.address_transform) {
    extra.push_back(corbel::network::WithBloomTransform([](const corbel::types::PublicKey& key) {
      return address::GetKey(*address::AddrForKey(key));
    }));
  }
  mesh::mesh::options opts{s.threads, s.time_scale, s.seed, extra, true};
  if (s.encrypted) {
    // With 100 nodes and a mismatch of 2, nodes 98 and 99 get "meshsim-other-98" and
    // "meshsim-other-99", so they differ from each other as well as from the rest.
    opts.password = [s](std::size_t i) {
      return s.mismatched(i) ? fmt::format("meshsim-other-{}", i) : std::string("meshsim");
    };
  }
  mesh::mesh m(s.nodes, opts);
  const auto edges = mesh::make_edges(s.topology, s.nodes, s.degree, rng);
  m.link_all(edges);
  std::string sessions;
  if (s.encrypted) {
    sessions = ", traffic in sessions";
    if (s.password_mismatch) {
      sessions += fmt::format(" ({} nodes with another password)", s.password_mismatch);
    }
  }
  fmt::print("mesh: {} nodes, {} links, time scale {}, built in {:.3f} s{}\n", s.nodes,
             edges.size(), s.time_scale,
             duration<double>(steady_clock::now() - build_start).count(), sessions);

  const auto first = wait(m, deadline);
  report(m, "convergence", first, 0, 0);
  if (!first.agreed) return 1;

  bool ok = true;
  std::optional<traffic_run> traffic;
  if (s.traffic != settings::traffic_mode::none) {
    traffic.emplace(m, limited());
    // A failure is kept in `ok` rather than returned, so the breakage phase still runs.
    ok = traffic->measure();
  }

  if (s.cut_links == 0 && s.kill_nodes == 0 && !s.cut_root) return ok ? 0 : 1;
  const std::uint64_t frames0 = m.counters().frames.load();
  const std::uint64_t bytes0 = m.counters().bytes.load();
  auto breakage = [&] {
    if (s.cut_root) {
      // The root is read before any cut, while the nodes still agree, so node 0 can speak for all
      // of them.
      const auto root = m.snapshot(0).root;
      for (auto [a, b] : edges) {
        if (m.key(a) == root || m.key(b) == root) m.cut(a, b);
      }
    }
    auto shuffled = edges;
    // The shuffle runs even when no links are to be cut, so the victims picked for a seed don't
    // depend on `cut_links`. The shuffled list still holds links that `cut_root` has already cut.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (std::size_t k = 0; k < std::min(s.cut_links, shuffled.size()); ++k) {
      m.cut(shuffled[k].first, shuffled[k].second);
    }
    std::vector<std::size_t> victims(s.nodes);
    std::iota(victims.begin(), victims.end(), 0);
    std::shuffle(victims.begin(), victims.end(), rng);
    for (std::size_t k = 0; k < std::min(s.kill_nodes, victims.size()); ++k) m.kill(victims[k]);
  };
  if (traffic) {
    // recover() stands first because it performs the breakage; with `ok` on the left, a failed
    // measurement would skip it.
    ok = traffic->recover(breakage) && ok;
  } else {
    breakage();
  }
  // With traffic on, this wait begins after recover() returns, so its wall time leaves out the
  // recovery, while the frame and byte counts include it.
  const auto second = wait(m, deadline);
  report(m, "re-convergence", second, frames0, bytes0);
  return ok && second.agreed ? 0 : 1;
}

}  // namespace ostrelld::meshsim
