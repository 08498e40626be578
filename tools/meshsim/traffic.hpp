// The simulator's traffic phases: find paths, send datagrams between pairs of nodes through the
// routing packet connection, measure delivery and path stretch, and time the recovery of traffic
// after links are cut or nodes killed.
#pragma once

#include <chrono>
#include <functional>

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

  void send(const flow& f, std::uint32_t round);
  void discover(const flow& f);
  bool wait_for_paths(std::chrono::nanoseconds limit);
  void report_stretch();

  mesh::mesh& mesh_;
  const settings settings_;
  std::vector<flow> flows_;
  std::vector<std::atomic<std::uint32_t>> last_round_;  // per flow: newest round delivered
  std::vector<std::atomic<std::uint64_t>> delivered_;   // per round
  std::size_t sent_ = 0;
};

}  // namespace ostrelld::meshsim
