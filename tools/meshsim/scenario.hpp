// One simulator run: build the mesh, wait for agreement, optionally break it and wait again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/mesh/mesh.hpp"

namespace ostrelld::meshsim {

struct settings {
  std::size_t nodes = 100;
  mesh::topology topology = mesh::topology::random;
  std::size_t degree = 3;
  std::uint64_t seed = 1;
  double time_scale = 1.0;
  double limit_seconds = 600;  // wall-clock limit of the whole run
  unsigned threads = 2;
  std::size_t cut_links = 0;   // after agreement, cut this many random links
  std::size_t kill_nodes = 0;  // after agreement, close this many random nodes
  bool cut_root = false;       // after agreement, cut every link of the root

  enum class traffic_mode { none, all_pairs, random };
  traffic_mode traffic = traffic_mode::none;
  std::size_t count = 1;           // datagrams per pair (all-pairs) or in all (random)
  std::size_t size = 64;           // datagram bytes
  bool address_transform = false;  // bloom filters and lookups on the partial keys of addresses

  // Traffic through end-to-end sessions: every node has one password, but for the last
  // `password_mismatch` nodes, each of which has its own.
  bool encrypted = false;
  std::size_t password_mismatch = 0;
  bool mismatched(std::size_t node) const { return node + password_mismatch >= nodes; }
};

// Runs and prints the report; the process exit status (0 when every phase agreed).
int run(const settings& s);

}  // namespace ostrelld::meshsim
