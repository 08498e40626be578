#include "corbel/types/byte_pool.hpp"

#include <gtest/gtest.h>

namespace corbel::types {
namespace {

TEST(BytePoolTest, ReusesFreedBuffersThatAreLargeEnough) {
  BytePool pool;
  Bytes first = pool.alloc(100);
  EXPECT_EQ(first.size(), 100u);
  const auto* data = first.data();
  pool.free(std::move(first));

  Bytes again = pool.alloc(60);
  EXPECT_EQ(again.size(), 60u);
  EXPECT_EQ(again.data(), data);
  pool.free(std::move(again));

  Bytes bigger = pool.alloc(1000);
  EXPECT_EQ(bigger.size(), 1000u);
  EXPECT_GE(bigger.capacity(), 1000u);
}

}  // namespace
}  // namespace corbel::types
