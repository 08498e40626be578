#include "tools/meshsim/traffic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

#include "src/address/address.hpp"

namespace ostrelld::meshsim {

namespace {

using namespace std::chrono;

constexpr std::uint32_t kRounds = 1 << 16;
constexpr std::size_t kHeader = 12;  // flow index, round, sequence
constexpr std::size_t kMaxStretchSamples = 2000;
constexpr std::uint64_t kWindow = 2048;  // datagrams in flight while measuring

void put32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

corbel::types::PublicKey partial_key(const corbel::types::PublicKey& key) {
  return address::GetKey(*address::AddrForKey(key));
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
    while (flows_.size() < s.count && n > 1) {
      const std::size_t a = pick(rng);
      const std::size_t b = pick(rng);
      if (a != b) flows_.push_back({a, b});
    }
  }
  last_round_ = std::vector<std::atomic<std::uint32_t>>(flows_.size());
  m.start_readers([this](std::size_t dst, const corbel::types::PublicKey&,
                         std::span<const std::uint8_t> payload) {
    if (payload.size() < kHeader) return;
    const std::uint32_t index = get32(payload.data());
    const std::uint32_t round = get32(payload.data() + 4);
    if (index >= flows_.size() || flows_[index].dst != dst || round >= kRounds) return;
    ++delivered_[round];
    auto& last = last_round_[index];
    std::uint32_t seen = last.load();
    while (seen < round && !last.compare_exchange_weak(seen, round)) {
    }
  });
}

void traffic_run::send(const flow& f, std::uint32_t round) {
  std::vector<std::uint8_t> payload(std::max(settings_.size, kHeader));
  put32(payload.data(), static_cast<std::uint32_t>(&f - flows_.data()));
  put32(payload.data() + 4, round);
  put32(payload.data() + 8, static_cast<std::uint32_t>(sent_));
  const auto& dest = mesh_.key(f.dst);
  if (mesh_.node(f.src).WriteTo(payload, dest)) ++sent_;
}

void traffic_run::discover(const flow& f) {
  if (settings_.address_transform) {
    mesh_.node(f.src).SendLookup(partial_key(mesh_.key(f.dst)));
  } else {
    send(f, 0);
  }
}

bool traffic_run::wait_for_paths(nanoseconds limit) {
  // Like any application, retry the flows still without a path: a lookup made before the bloom
  // filters settled finds nobody to ask.
  const auto start = steady_clock::now();
  std::vector<std::size_t> pending(flows_.size());
  std::iota(pending.begin(), pending.end(), 0);
  while (steady_clock::now() - start < limit) {
    for (std::size_t i : pending) discover(flows_[i]);
    std::this_thread::sleep_for(mesh_.maintenance_period() * 4);
    std::vector<std::size_t> still;
    for (std::size_t src = 0; src < mesh_.size(); ++src) {
      auto& r = *mesh_.node(src).core().router;
      r.actor.block([&] {
        for (std::size_t i : pending) {
          if (flows_[i].src == src && !r.pathfinder._hasPath(mesh_.key(flows_[i].dst))) {
            still.push_back(i);
          }
        }
      });
    }
    pending.swap(still);
    if (pending.empty()) return true;
  }
  return false;
}

bool traffic_run::measure() {
  const std::uint64_t lookups0 = mesh_.counters().by_type[6].load();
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

  const std::size_t per_flow =
      settings_.traffic == settings::traffic_mode::all_pairs ? settings_.count : 1;
  const std::size_t before = sent_;
  const auto send_start = steady_clock::now();
  // A bounded number in flight, so that no link's queue has to drop: the run measures delivery
  // and speed, not the drop rule.
  for (std::size_t k = 0; k < per_flow; ++k) {
    for (const auto& f : flows_) {
      while (sent_ - before - delivered_[1].load() >= kWindow &&
             steady_clock::now() - send_start < limit) {
        std::this_thread::sleep_for(microseconds(100));
      }
      send(f, 1);
    }
  }
  const std::size_t sent = sent_ - before;
  const auto send_time = steady_clock::now() - send_start;
  const auto wait_start = steady_clock::now();
  while (delivered_[1].load() < sent && steady_clock::now() - wait_start < limit) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto total = steady_clock::now() - send_start;
  const std::uint64_t got = delivered_[1].load();
  fmt::print("traffic: {} of {} datagrams delivered ({:.2f} %), {} B each\n", got, sent,
             sent ? 100.0 * static_cast<double>(got) / static_cast<double>(sent) : 0.0,
             std::max(settings_.size, kHeader));
  fmt::print("  sending took {:.3f} s, delivery done after {:.3f} s ({:.0f} datagrams/s)\n",
             duration<double>(send_time).count(), duration<double>(total).count(),
             static_cast<double>(got) / duration<double>(total).count());
  report_stretch();
  return found && got == sent;
}

void traffic_run::report_stretch() {
  std::vector<double> stretch;
  std::size_t untraceable = 0;
  const std::size_t step = std::max<std::size_t>(1, flows_.size() / kMaxStretchSamples);
  for (std::size_t i = 0; i < flows_.size(); i += step) {
    const auto& f = flows_[i];
    auto hops = mesh_.trace(f.src, f.dst);
    auto shortest = mesh_.shortest_hops(f.src, f.dst);
    if (!hops || !shortest || *shortest == 0) {
      ++untraceable;
      continue;
    }
    stretch.push_back(static_cast<double>(hops->size() - 1) / static_cast<double>(*shortest));
  }
  if (stretch.empty()) {
    fmt::print("  stretch: no traceable flow\n");
    return;
  }
  std::sort(stretch.begin(), stretch.end());
  fmt::print("  stretch (hops taken / shortest hops) over {} flows: median {:.2f}, worst {:.2f}",
             stretch.size(), stretch[stretch.size() / 2], stretch.back());
  if (untraceable) fmt::print(", {} untraceable", untraceable);
  fmt::print("\n");
}

bool traffic_run::recover(const std::function<void()>& breakage) {
  const auto start = steady_clock::now();
  breakage();
  // Flows whose ends are alive and still connected must flow again.
  std::vector<std::size_t> watched;
  const std::size_t step = std::max<std::size_t>(1, flows_.size() / kMaxStretchSamples);
  for (std::size_t i = 0; i < flows_.size(); i += step) {
    const auto& f = flows_[i];
    if (mesh_.alive(f.src) && mesh_.alive(f.dst) && mesh_.shortest_hops(f.src, f.dst)) {
      watched.push_back(i);
    }
  }
  const auto limit = duration_cast<nanoseconds>(duration<double>(settings_.limit_seconds));
  for (std::uint32_t round = 2; round < kRounds; ++round) {
    for (std::size_t i : watched) send(flows_[i], round);
    std::this_thread::sleep_for(mesh_.maintenance_period());
    const bool all = std::all_of(watched.begin(), watched.end(),
                                 [&](std::size_t i) { return last_round_[i].load() >= 2; });
    if (all) {
      fmt::print("traffic flows again after {:.3f} s ({} flows watched)\n",
                 duration<double>(steady_clock::now() - start).count(), watched.size());
      return true;
    }
    if (steady_clock::now() - start > limit) break;
  }
  const auto flowing = std::count_if(watched.begin(), watched.end(),
                                     [&](std::size_t i) { return last_round_[i].load() >= 2; });
  fmt::print("traffic NOT restored within the limit: {} of {} watched flows deliver\n", flowing,
             watched.size());
  return false;
}

}  // namespace ostrelld::meshsim
