#include "tools/meshsim/scenario.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <random>

#include "src/address/address.hpp"
#include "tools/meshsim/traffic.hpp"

namespace ostrelld::meshsim {

namespace {

using namespace std::chrono;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct phase_result {
  bool agreed = false;
  nanoseconds took{};
};

phase_result wait(mesh::mesh& m, const settings& s) {
  const auto took =
      m.wait_for_agreement(duration_cast<nanoseconds>(duration<double>(s.limit_seconds)));
  return {took.has_value(), took.value_or(nanoseconds{})};
}

void report(mesh::mesh& m, const char* phase, const phase_result& r, std::uint64_t frames0,
            std::uint64_t bytes0) {
  std::size_t depth = 0;
  std::size_t alive = 0;
  corbel::types::PublicKey root{};
  corbel::types::PublicKey smallest{};
  bool first = true;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!m.alive(i)) continue;
    ++alive;
    const auto snap = m.snapshot(i);
    depth = std::max(depth, snap.coords.size());
    if (first || m.key(i) < smallest) smallest = m.key(i);
    if (first) root = snap.root;
    first = false;
  }
  const double passes = duration<double>(r.took) / duration<double>(m.maintenance_period());
  fmt::print("{}: {}\n", phase, r.agreed ? "agreed" : "NOT AGREED within the limit");
  fmt::print("  nodes alive           {}\n", alive);
  fmt::print("  links running         {}\n", m.running_links() / 2);
  fmt::print("  wall time             {:.3f} s\n", duration<double>(r.took).count());
  fmt::print("  maintenance passes    {:.1f}\n", passes);
  fmt::print("  root                  {}\n", corbel::types::to_hex(root));
  fmt::print("  root is smallest key  {}\n", root == smallest ? "yes" : "no");
  fmt::print("  tree depth            {}\n", depth);
  fmt::print("  chains verify         {}\n", m.chains_valid() ? "yes" : "no");
  fmt::print("  frames exchanged      {}\n", m.counters().frames.load() - frames0);
  fmt::print("  bytes exchanged       {}\n", m.counters().bytes.load() - bytes0);
  fmt::print("  peak RSS              {:.1f} MiB ({:.1f} KiB per node)\n", peak_rss_kib() / 1024.0,
             static_cast<double>(peak_rss_kib()) / static_cast<double>(m.size()));
}

}  // namespace

int run(const settings& s) {
  std::mt19937_64 rng(s.seed);
  const auto build_start = steady_clock::now();
  std::vector<corbel::network::Option> extra;
  if (s.address_transform) {
    extra.push_back(corbel::network::WithBloomTransform([](const corbel::types::PublicKey& key) {
      return address::GetKey(*address::AddrForKey(key));
    }));
  }
  mesh::mesh m(s.nodes, {s.threads, s.time_scale, s.seed, extra});
  const auto edges = mesh::make_edges(s.topology, s.nodes, s.degree, rng);
  m.link_all(edges);
  fmt::print("mesh: {} nodes, {} links, time scale {}, built in {:.3f} s\n", s.nodes, edges.size(),
             s.time_scale, duration<double>(steady_clock::now() - build_start).count());

  const auto first = wait(m, s);
  report(m, "convergence", first, 0, 0);
  if (!first.agreed) return 1;

  bool ok = true;
  std::optional<traffic_run> traffic;
  if (s.traffic != settings::traffic_mode::none) {
    traffic.emplace(m, s);
    ok = traffic->measure();
  }

  if (s.cut_links == 0 && s.kill_nodes == 0 && !s.cut_root) return ok ? 0 : 1;
  const std::uint64_t frames0 = m.counters().frames.load();
  const std::uint64_t bytes0 = m.counters().bytes.load();
  auto breakage = [&] {
    if (s.cut_root) {
      const auto root = m.snapshot(0).root;
      for (auto [a, b] : edges) {
        if (m.key(a) == root || m.key(b) == root) m.cut(a, b);
      }
    }
    auto shuffled = edges;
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
    ok = traffic->recover(breakage) && ok;
  } else {
    breakage();
  }
  const auto second = wait(m, s);
  report(m, "re-convergence", second, frames0, bytes0);
  return ok && second.agreed ? 0 : 1;
}

}  // namespace ostrelld::meshsim
