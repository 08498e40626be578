// How many CPUs this process may run on.
#pragma once

namespace corbel::actor {

// The CPUs the process's affinity allows (a node started under taskset or in a cpuset gets that
// many loop threads, not one per CPU of the machine); the machine's count where that is unknown.
// At least 1.
unsigned usableCores();

}  // namespace corbel::actor
