#include "corbel/network/pool.hpp"

#include <utility>

namespace corbel::network {
namespace {

types::BytePool& pool() {
  // Never destroyed: buffers may still be returned by threads that outlive static destruction.
  static types::BytePool* const instance = new types::BytePool();
  return *instance;
}

}  // namespace

types::Bytes allocBytes(std::size_t n) {
  return pool().alloc(n);
}

void freeBytes(types::Bytes&& buf) {
  pool().free(std::move(buf));
}

}  // namespace corbel::network
