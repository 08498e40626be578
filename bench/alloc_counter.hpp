// Counts heap allocations of the whole process (the benchmark binary replaces operator new), so a
// benchmark can show that a steady path allocates nothing.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/process_counters.hpp"

namespace ostrelld::bench {

std::uint64_t allocations();

// Runs `batch` once to warm up, then once per iteration of `state`. Reports the items processed
// (`items_per_batch` per batch) and, under `label`, the allocations made inside the batches per
// item, and the mutex locks and bulk bytes copied per item: the benchmark library's own work
// between iterations is not counted.
template <typename Batch>
void run_batches(benchmark::State& state, Batch&& batch, double items_per_batch,
                 const std::string& label = "allocs/item") {
  batch();
  std::uint64_t counted = 0;
  std::uint64_t locked = 0;
  std::uint64_t copied = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations();
    const std::uint64_t locks_before = locks();
    const std::uint64_t copied_before = bytes_copied();
    batch();
    counted += allocations() - before;
    locked += locks() - locks_before;
    copied += bytes_copied() - copied_before;
  }
  const double items = static_cast<double>(state.iterations()) * items_per_batch;
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters[label] = static_cast<double>(counted) / items;
  state.counters["locks/item"] = static_cast<double>(locked) / items;
  state.counters["copiedB/item"] = static_cast<double>(copied) / items;
}

}  // namespace ostrelld::bench
