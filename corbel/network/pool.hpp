// The routing layer's process-wide pool of byte buffers for frames and payloads; safe from any
// thread. Each thread keeps a few idle buffers of its own, so a steady flow rarely takes the lock.
#pragma once

#include <cstddef>

#include "corbel/types/byte_pool.hpp"

namespace corbel::network {

// A buffer of length n, reused when one is idle.
types::Bytes allocBytes(std::size_t n);
// Returns a buffer; its capacity is kept for the next allocBytes.
void freeBytes(types::Bytes&& buf);

}  // namespace corbel::network
