#include "corbel/actor/task.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>

#include "alloc_count.hpp"

namespace corbel::actor {
namespace {

using testing::this_thread_allocs;

// Counts its live copies, so that a lost or doubled destruction shows.
struct Tracked {
  static inline int live = 0;
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  Tracked(Tracked&&) noexcept { ++live; }
  ~Tracked() { --live; }
};

struct ThrowingMove {
  ThrowingMove() = default;
  ThrowingMove(ThrowingMove&&) noexcept(false) {}
};

template <typename Payload>
void check_task(bool inline_expected) {
  int calls = 0;
  const auto before = this_thread_allocs();
  {
    Task task([&calls, t = Tracked(), payload = Payload(), owned = std::make_unique<int>(1)] {
      (void)t;
      (void)payload;
      calls += *owned;
    });
    const auto after_make = this_thread_allocs();
    // The unique_ptr allocates once; a closure that does not fit adds one more.
    EXPECT_EQ(after_make.allocations - before.allocations, inline_expected ? 1 : 2);

    Task moved(std::move(task));
    EXPECT_FALSE(task);
    Task assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved);
    ASSERT_TRUE(assigned);
    assigned();
    assigned();  // callable again, as timers do
    EXPECT_EQ(Tracked::live, 1);

    assigned = Task([&calls] { calls += 10; });  // destroys the first closure
    EXPECT_EQ(Tracked::live, 0);
    assigned();
  }
  EXPECT_EQ(calls, 12);
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(this_thread_allocs().live, before.live);
}

TEST(TaskTest, SmallClosuresAreStoredInline) {
  check_task<char>(true);
}
TEST(TaskTest, LargeClosuresGoToTheHeap) {
  check_task<std::array<char, Task::kInlineSize>>(false);
}
TEST(TaskTest, ClosuresWithThrowingMovesGoToTheHeap) {
  check_task<ThrowingMove>(false);
}

}  // namespace
}  // namespace corbel::actor
