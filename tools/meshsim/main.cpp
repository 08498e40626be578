// meshsim: builds a mesh of real routing nodes in one process and measures how it converges.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tools/meshsim/scenario.hpp"

namespace {

constexpr const char* kUsage =
    "usage: meshsim --nodes N --topology line|ring|star|random [--degree D] [--seed S]\n"
    "               [--time-scale F] [--limit SECONDS (whole run, 600)] [--threads T]\n"
    "               [--cut-root] [--cut-links K] [--kill-nodes K]\n"
    "               [--traffic all-pairs|random] [--count K] [--size B]\n"
    "               [--bloom-transform identity|address]\n"
    "               [--encrypted] [--password-mismatch K (implies --encrypted)]\n"
    "  --encrypted without --traffic sends on `random` flows, one per node unless --count.\n";

// Accepts text only if the number takes up all of it, so "12x" fails. Floating-point values must
// also be above zero, while integers may be zero and callers that need more check it themselves.
// Empty text fails in both branches: std::stod throws, and from_chars reports an error.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  if constexpr (std::is_floating_point_v<T>) {
    try {
      std::size_t used = 0;
      out = static_cast<T>(std::stod(std::string(text), &used));
      return used == text.size() && out > 0;
    } catch (...) {
      return false;
    }
  } else {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  }
}

}  // namespace

// Turns the arguments into settings and hands them to run, whose result becomes the exit code. A
// bad argument prints the usage to stderr and exits with 2 before any mesh is built.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each report line as soon as it is known
  ostrelld::meshsim::settings s;
  bool count_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i past the value, so the loop does not read it as an option. At the end of the line it
    // returns an empty view, which the parsers and mode checks below reject, so a missing value is
    // reported as a bad argument.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) return {};
      return argv[++i];
    };
    bool ok = true;
    if (arg == "--nodes") {
      ok = parse_number(value(), s.nodes) && s.nodes > 0;
    } else if (arg == "--topology") {
      auto t = ostrelld::mesh::parse_topology(value());
      ok = t.has_value();
      if (ok) s.topology = *t;
    } else if (arg == "--degree") {
      ok = parse_number(value(), s.degree);
    } else if (arg == "--seed") {
      ok = parse_number(value(), s.seed);
    } else if (arg == "--time-scale") {
      ok = parse_number(value(), s.time_scale);
    } else if (arg == "--limit") {
      ok = parse_number(value(), s.limit_seconds);
    } else if (arg == "--threads") {
      ok = parse_number(value(), s.threads);
    } else if (arg == "--cut-links") {
      ok = parse_number(value(), s.cut_links);
    } else if (arg == "--kill-nodes") {
      ok = parse_number(value(), s.kill_nodes);
    } else if (arg == "--traffic") {
      const auto mode = value();
      ok = mode == "all-pairs" || mode == "random";
      // An unknown mode also lands on all_pairs here, but ok is then false and the program exits
      // before using it.
      s.traffic = mode == "random" ? ostrelld::meshsim::settings::traffic_mode::random
                                   : ostrelld::meshsim::settings::traffic_mode::all_pairs;
    } else if (arg == "--count") {
      ok = parse_number(value(), s.count) && s.count > 0;
      count_given = true;
    } else if (arg == "--size") {
      ok = parse_number(value(), s.size);
    } else if (arg == "--bloom-transform") {
      const auto mode = value();
      ok = mode == "identity" || mode == "address";
      s.address_transform = mode == "address";
    } else if (arg == "--encrypted") {
      s.encrypted = true;
    } else if (arg == "--password-mismatch") {
      ok = parse_number(value(), s.password_mismatch);
      s.encrypted = true;
    } else if (arg == "--cut-root") {
      s.cut_root = true;
    } else {
      ok = false;
    }
    if (!ok) {
      fmt::print(stderr, "meshsim: bad argument {}\n{}", arg, kUsage);
      return 2;
    }
  }
  // Checked after the loop because the two options may come in either order.
  if (s.password_mismatch > s.nodes) {
    fmt::print(stderr, "meshsim: --password-mismatch exceeds --nodes\n{}", kUsage);
    return 2;
  }
  // Sessions are about traffic: without a traffic mode, a flow per node.
  if (s.encrypted && s.traffic == ostrelld::meshsim::settings::traffic_mode::none) {
    s.traffic = ostrelld::meshsim::settings::traffic_mode::random;
    // With --nodes 50 --encrypted this gives 50 random flows; adding --count 10 keeps 10. An
    // explicit --traffic skips this block and leaves the count alone.
    if (!count_given) s.count = s.nodes;
  }
  return ostrelld::meshsim::run(s);
}
