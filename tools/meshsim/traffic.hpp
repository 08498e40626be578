// The simulator's traffic phases: find paths (and set up sessions), send datagrams between pairs
// of nodes through the routing packet connection or the session layer, measure delivery and path
// stretch, and time the recovery of traffic after links are cut or nodes killed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/mesh/mesh.hpp"
#include "tools/meshsim/scenario.hpp"

namespace ostrelld::meshsim {

class traffic_run {
 public:
  traffic_run(mesh::mesh& m, const settings& s);

  // Path discovery, then the measured datagrams and the stretch. False if delivery stayed short.
  bool measure();
  // After the mesh was broken by `breakage`: sends rounds of datagrams until every still-connected
  // flow delivers again, and reports how long that took.
  bool recover(const std::function<void()>& breakage);

 private:
  struct flow {
    std::size_t src, dst;
  };

  // Whether the datagram was taken; `pass` numbers the warm-up datagrams of round 0.
  bool send(const flow& f, std::uint32_t round, std::uint32_t pass = 0);
  // Starts finding the path of `f`, or of its way back.
  void discover(const flow& f, bool back);
  bool wait_for_paths(std::chrono::nanoseconds limit);
  // Until every flow between nodes of one password delivers through its session.
  bool warm_up(std::chrono::nanoseconds limit);
  void report_stretch();
  // A node with another password is at one end: nothing may be delivered.
  bool apart(const flow& f) const {
    return settings_.mismatched(f.src) || settings_.mismatched(f.dst);
  }

  mesh::mesh& mesh_;
  const settings settings_;
  std::vector<flow> flows_;
  std::vector<std::atomic<std::uint32_t>> last_round_;  // per flow: newest round delivered
  std::vector<std::atomic<std::uint64_t>> delivered_;   // per round
  std::vector<std::atomic<std::uint32_t>> warm_;        // per flow: newest warm-up pass delivered
  std::uint32_t passes_ = 0;                            // warm-up passes it took
  std::vector<corbel::types::PublicKey> mismatched_keys_;
  std::atomic<std::uint64_t> apart_delivered_{0};  // to or from a node with another password
};

}  // namespace ostrelld::meshsim
