#include "corbel/types/byte_pool.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace corbel::types {
namespace {

TEST(BytePoolTest, ReusesFreedBuffersOfTheRightSizeClass) {
  BytePool pool;
  Bytes first = pool.alloc(100);
  EXPECT_EQ(first.size(), 100u);
  EXPECT_GE(first.capacity(), BytePool::kMinCapacity);
  const auto* data = first.data();
  pool.free(std::move(first));

  Bytes again = pool.alloc(60);
  EXPECT_EQ(again.size(), 60u);
  EXPECT_EQ(again.data(), data);
  pool.free(std::move(again));

  // Too large for the idle buffer's class: a new one, and the idle one stays for small requests.
  Bytes bigger = pool.alloc(1000);
  EXPECT_EQ(bigger.size(), 1000u);
  EXPECT_GE(bigger.capacity(), 1000u);
  EXPECT_NE(bigger.data(), data);
  Bytes small = pool.alloc(1);
  EXPECT_EQ(small.data(), data);
}

// Whatever the order of sizes, a buffer handed out holds its request, and once every size has
// been freed the same mix is served from idle buffers only.
TEST(BytePoolTest, MixedSizesReachASteadyStateWithoutNewBuffers) {
  BytePool pool;
  const std::vector<std::size_t> sizes = {0, 64, 1280, 1359, 143, 4096, 4097, 65536, 100, 257};
  auto round = [&] {
    std::vector<Bytes> held;
    std::vector<const std::uint8_t*> fresh;
    for (std::size_t n : sizes) {
      Bytes b = pool.alloc(n);
      EXPECT_EQ(b.size(), n);
      EXPECT_GE(b.capacity(), n);
      held.push_back(std::move(b));
    }
    std::vector<const std::uint8_t*> addresses;
    for (auto& b : held) addresses.push_back(b.data());
    for (auto& b : held) pool.free(std::move(b));
    return addresses;
  };
  const auto first = round();
  const auto second = round();
  EXPECT_EQ(std::multiset(first.begin(), first.end()), std::multiset(second.begin(), second.end()));
}

TEST(BytePoolTest, KeepsNoMoreThanTheIdleBudgetAndDropsTinyBuffers) {
  BytePool pool(2 * BytePool::kMinCapacity);  // two buffers of the smallest class
  std::vector<Bytes> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.alloc(10));
  const auto* kept0 = held[0].data();
  const auto* kept1 = held[1].data();
  for (auto& b : held) pool.free(std::move(b));
  Bytes a = pool.alloc(10), b = pool.alloc(10), c = pool.alloc(10);
  EXPECT_EQ(std::multiset<const std::uint8_t*>({a.data(), b.data()}),
            std::multiset<const std::uint8_t*>({kept0, kept1}));
  EXPECT_NE(c.data(), kept0);
  EXPECT_NE(c.data(), kept1);

  // The budget is per class: a full smallest class does not stop a larger one from keeping one.
  Bytes large = pool.alloc(1000);
  const auto* largeData = large.data();
  pool.free(std::move(a));
  pool.free(std::move(b));
  pool.free(std::move(large));
  EXPECT_EQ(pool.alloc(1000).data(), largeData);

  Bytes tiny(10);  // not from the pool and below the smallest class: not kept
  const auto* tinyData = tiny.data();
  BytePool other;
  other.free(std::move(tiny));
  EXPECT_NE(other.alloc(10).data(), tinyData);
}

}  // namespace
}  // namespace corbel::types
