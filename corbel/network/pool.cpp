#include "corbel/network/pool.hpp"

#include <utility>

namespace corbel::network {
namespace {

types::BytePool& pool() {
  // Never destroyed: buffers may still be returned by threads that outlive static destruction.
  static types::BytePool* const instance = new types::BytePool();
  return *instance;
}

using cachedPool = types::ThreadCachedBytePool<pool>;

}  // namespace

types::Bytes allocBytes(std::size_t n) {
  return cachedPool::alloc(n);
}

void freeBytes(types::Bytes&& buf) {
  cachedPool::free(std::move(buf));
}

}  // namespace corbel::network
