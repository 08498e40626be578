// Costs of the actor runtime: one delivery and run, one actor-to-actor hop, a ping-pong round trip
// and a back-pressured chain, each with the heap allocations it makes (the program counts every
// allocation).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "bench/alloc_counter.hpp"
#include "corbel/actor/actor.hpp"
#include "corbel/actor/loop.hpp"

namespace corbel::actor {
namespace {

constexpr int kBatch = 1000;  // items per timed iteration (delivery from outside: state.range(0))

void spin_until(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) std::this_thread::yield();
}

// An outside thread delivers a batch of small closures to one actor and waits for the last to run.
// With a batch of 1 every delivery finds the actor idle and has to schedule it.
void BM_DeliverFromOutside(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Loop loop(2);
  Actor actor(loop);
  std::uint64_t sum = 0;  // actor state
  std::atomic<bool> drained{false};
  auto batch = [&] {
    drained.store(false, std::memory_order_relaxed);
    for (int i = 0; i < size - 1; ++i) actor.act([&sum, i] { sum += static_cast<unsigned>(i); });
    actor.act([&drained] { drained.store(true, std::memory_order_release); });
    spin_until(drained);
  };
  ostrelld::bench::run_batches(state, batch, size);  // the warm-up grows the mailbox's ring
  benchmark::DoNotOptimize(sum);
}

// One actor's closure delivers a batch to another with back-pressure: the cost of one hop.
void BM_HopBetweenActors(benchmark::State& state) {
  Loop loop(2);
  Actor sender(loop), receiver(loop);
  std::uint64_t sum = 0;  // receiver state
  std::atomic<bool> drained{false};
  auto batch = [&] {
    drained.store(false, std::memory_order_relaxed);
    sender.act([&] {
      for (int i = 0; i < kBatch - 1; ++i) {
        receiver.act(sender, [&sum, i] { sum += static_cast<unsigned>(i); });
      }
      receiver.act(sender, [&drained] { drained.store(true, std::memory_order_release); });
    });
    spin_until(drained);
  };
  ostrelld::bench::run_batches(state, batch, kBatch);
  benchmark::DoNotOptimize(sum);
}

// Two actors pass a ball back and forth; an item is one round trip (two hops).
void BM_PingPong(benchmark::State& state) {
  Loop loop(2);
  Actor ping(loop), pong(loop);
  int left = 0;  // ping state
  std::atomic<bool> done{false};
  // Ping's turn: count the round trip and send the ball over again, or finish.
  struct Rally {
    Actor& ping;
    Actor& pong;
    int& left;
    std::atomic<bool>& done;
    void serve() const {
      if (left-- == 0) {
        done.store(true, std::memory_order_release);
        return;
      }
      pong.act(ping, [r = *this] { r.ping.act(r.pong, [r] { r.serve(); }); });
    }
  } rally{ping, pong, left, done};
  auto batch = [&] {
    done.store(false, std::memory_order_relaxed);
    ping.act([&] {
      left = kBatch;
      rally.serve();
    });
    spin_until(done);
  };
  ostrelld::bench::run_batches(state, batch, kBatch);
}

// Four actors in a chain, each forwarding every message to the next with back-pressure; the first
// sends the whole batch from one closure, so pauses (and their wait-for records) run all along the
// chain. An item is one message through the chain: three back-pressured deliveries.
void BM_ChainOfFour(benchmark::State& state) {
  Loop loop(2);
  Actor first(loop), second(loop), third(loop), fourth(loop);
  std::uint64_t sum = 0;  // fourth's state
  std::atomic<bool> drained{false};
  auto batch = [&] {
    drained.store(false, std::memory_order_relaxed);
    first.act([&] {
      for (int i = 0; i < kBatch; ++i) {
        second.act(first, [&, i] {
          third.act(second, [&, i] {
            fourth.act(third, [&, i] {
              sum += static_cast<unsigned>(i);
              if (i == kBatch - 1) drained.store(true, std::memory_order_release);
            });
          });
        });
      }
    });
    spin_until(drained);
  };
  ostrelld::bench::run_batches(state, batch, kBatch);
  benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_DeliverFromOutside)->Arg(1)->Arg(kBatch)->UseRealTime();
BENCHMARK(BM_HopBetweenActors)->UseRealTime();
BENCHMARK(BM_PingPong)->UseRealTime();
BENCHMARK(BM_ChainOfFour)->UseRealTime();

}  // namespace
}  // namespace corbel::actor
