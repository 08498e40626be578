// How many threads the loop runs.
#pragma once

namespace corbel::actor {

// The loop's workers by default: one less than the CPUs the process may run on (its affinity, so
// that a node started under taskset or in a cpuset counts only those), and at least one. Every
// packet a node moves costs the kernel work too (the TUN device, the sockets, the programs at
// either end), which the CPU left over does without waking a loop thread; and one loop thread
// fewer is one hand-over fewer between threads for each event, dear where waking another CPU is.
unsigned loopThreads();

}  // namespace corbel::actor
