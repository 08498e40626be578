#include "corbel/types/byte_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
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

// Growth leaves new bytes alone, so a reused buffer comes back as it was left; every way of giving
// a value still sets it.
TEST(BytesTest, GrowthDoesNotFillButExplicitValuesDo) {
  BytePool pool;
  Bytes buf = pool.alloc(300);
  std::fill(buf.begin(), buf.end(), 0xab);
  const auto* data = buf.data();
  pool.free(std::move(buf));
  Bytes again = pool.alloc(300);
  ASSERT_EQ(again.data(), data);
  EXPECT_EQ(std::count(again.begin(), again.end(), 0xab), 300) << "the buffer was filled again";

  const std::uint8_t three[] = {1, 2, 3};
  const struct {
    const char* name;
    Bytes got;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"count and value", Bytes(4, 7), {7, 7, 7, 7}},
      {"resize with a value",
       [] {
         Bytes b{9};
         b.resize(3, 0);
         return b;
       }(),
       {9, 0, 0}},
      {"range", Bytes(std::begin(three), std::end(three)), {1, 2, 3}},
      {"insert",
       [&] {
         Bytes b{0};
         b.insert(b.end(), three, three + 2);
         return b;
       }(),
       {0, 1, 2}},
      {"push_back",
       [] {
         Bytes b;
         b.push_back(5);
         b.push_back(6);
         return b;
       }(),
       {5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::vector<std::uint8_t>(c.got.begin(), c.got.end()), c.want);
  }
}

// append_bytes keeps what was there, grows when it must, and copies from the vector's own bytes
// even when growing moves them.
TEST(BytesTest, AppendBytesCopiesInAndGrows) {
  const std::uint8_t abc[] = {1, 2, 3};
  const struct {
    const char* name;
    Bytes out;
    std::size_t reserve;
    bool from_itself;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"into empty", {}, 0, false, {1, 2, 3}},
      {"within capacity", {9}, 16, false, {9, 1, 2, 3}},
      {"growing", {9, 8}, 2, false, {9, 8, 1, 2, 3}},
      {"its own bytes, growing", {7, 6}, 2, true, {7, 6, 7, 6}},
      {"its own bytes, within capacity", {7, 6}, 16, true, {7, 6, 7, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = c.out;
    out.reserve(c.reserve);
    if (c.from_itself) {
      append_bytes(out, out);
    } else {
      append_bytes(out, abc);
    }
    append_bytes(out, {});
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), c.want);
  }
}

// A pool shared by one test's threads; never destroyed, as thread caches require.
template <int Id, std::size_t Budget = (8 << 20)>
BytePool& shared() {
  static BytePool* const pool = new BytePool(Budget);
  return *pool;
}

std::set<const std::uint8_t*> addresses_of(const std::vector<Bytes>& bufs) {
  std::set<const std::uint8_t*> out;
  for (const auto& b : bufs) out.insert(b.data());
  return out;
}

// One thread's steady alloc/free cycle is served by its own cache: the buffers never pass through
// the shared pool, and the same ones come back every round.
TEST(ThreadCachedBytePoolTest, SteadyCycleOnOneThreadStaysInItsCache) {
  using Pool = ThreadCachedBytePool<shared<1>>;
  const std::vector<std::size_t> sizes = {1, 300, 1280, 1500, 9000};
  auto round = [&] {
    std::vector<Bytes> held;
    for (std::size_t n : sizes) held.push_back(Pool::alloc(n));
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(held[i].size(), sizes[i]);
    auto addresses = addresses_of(held);
    for (auto& b : held) Pool::free(std::move(b));
    return addresses;
  };
  std::thread([&] {
    const auto first = round();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(round(), first);
    // Nothing reached the shared pool: it has no idle buffer for these sizes.
    for (std::size_t n : sizes) EXPECT_EQ(first.count(shared<1>().alloc(n).data()), 0u);
  }).join();
}

// A thread's cached buffers go back to the shared pool when it ends, and a buffer freed after its
// cache is gone (by a later thread-exit destructor) goes there too.
TEST(ThreadCachedBytePoolTest, ThreadExitReturnsItsBuffers) {
  using Pool = ThreadCachedBytePool<shared<2>>;
  std::set<const std::uint8_t*> cached;
  const std::uint8_t* late = nullptr;
  std::thread([&] {
    // Made before the cache, so destroyed after it.
    struct FreesAtExit {
      Bytes buf;
      ~FreesAtExit() { Pool::free(std::move(buf)); }
    };
    thread_local FreesAtExit frees{shared<2>().alloc(100)};
    late = frees.buf.data();
    std::vector<Bytes> held;
    for (int i = 0; i < 3; ++i) held.push_back(Pool::alloc(100));
    cached = addresses_of(held);
    for (auto& b : held) Pool::free(std::move(b));
  }).join();

  std::vector<Bytes> back;
  for (int i = 0; i < 4; ++i) back.push_back(shared<2>().alloc(100));
  auto want = cached;
  want.insert(late);
  EXPECT_EQ(addresses_of(back), want);
}

// Buffers with capacities start..start+count-1, all in start's class. A buffer released to the heap
// and made again may get the same address, but never the same odd capacity: capacities identify
// buffers that really were kept.
std::vector<Bytes> tagged(std::size_t start, std::size_t count) {
  std::vector<Bytes> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i].reserve(start + i);
  return out;
}

std::multiset<std::size_t> capacities_of(const std::vector<Bytes>& bufs) {
  std::multiset<std::size_t> out;
  for (const auto& b : bufs) out.insert(b.capacity());
  return out;
}

// Trimming releases the idle buffers of the calling thread's cache and of the shared pool: tagged
// capacities never come back after it.
TEST(ThreadCachedBytePoolTest, TrimReleasesIdleBuffers) {
  using Pool = ThreadCachedBytePool<shared<6>>;
  std::thread([] {
    auto bufs = tagged(1100, 8);
    const auto kept = capacities_of(bufs);
    for (auto& b : bufs) Pool::free(std::move(b));
    Pool::trim();
    std::vector<Bytes> back;
    for (int i = 0; i < 8; ++i) back.push_back(Pool::alloc(1100));
    for (std::size_t capacity : capacities_of(back)) EXPECT_EQ(kept.count(capacity), 0u);
  }).join();
}

// Buffers freed on other threads (which then end) flow back in batches to the thread that takes
// them, every one of them.
TEST(ThreadCachedBytePoolTest, BuffersFreedOnAnotherThreadComeBack) {
  using Pool = ThreadCachedBytePool<shared<3>>;
  constexpr std::size_t kBuffers = 500;
  auto held = tagged(1024, kBuffers);
  const auto made = capacities_of(held);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::thread([&held] {
      for (auto& b : held) Pool::free(std::move(b));
    }).join();
    std::thread([&held] {
      for (auto& b : held) b = Pool::alloc(1000);
    }).join();
    EXPECT_EQ(capacities_of(held), made);
  }
}

// Thread caches keep only a small share of a class's budget, so the budget still bounds what is
// kept idle: with a budget of 32 buffers, a thread keeps at most 4 more.
TEST(ThreadCachedBytePoolTest, TheIdleBudgetStillBoundsWhatIsKept) {
  using Pool = ThreadCachedBytePool<shared<4, 32 * BytePool::kMinCapacity>>;
  std::thread([] {
    auto held = tagged(BytePool::kMinCapacity + 1, 100);
    for (auto& b : held) Pool::free(std::move(b));
    std::size_t reused = 0;
    for (auto& b : held) {
      b = Pool::alloc(10);
      reused += b.capacity() > BytePool::kMinCapacity ? 1 : 0;
    }
    EXPECT_GE(reused, 32u);
    EXPECT_LE(reused, 36u);
  }).join();
}

// Threads sharing a pool never get the same buffer at once: each fills what it holds with its own
// mark and finds it intact before giving it back.
TEST(ThreadCachedBytePoolTest, ConcurrentThreadsNeverShareABuffer) {
  using Pool = ThreadCachedBytePool<shared<5>>;
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> corrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &corrupted] {
      const auto mark = static_cast<std::uint8_t>(t + 1);
      std::vector<Bytes> held;
      for (int r = 0; r < kRounds; ++r) {
        // Sizes and the number held vary, so caches both run dry and overflow.
        const std::size_t n = 1 + static_cast<std::size_t>((r * 7919 + t * 104729) % 3000);
        Bytes b = Pool::alloc(n);
        std::memset(b.data(), mark, b.size());
        held.push_back(std::move(b));
        if (held.size() > static_cast<std::size_t>(r % 40)) {
          for (auto& h : held) {
            if (std::count(h.begin(), h.end(), mark) != static_cast<std::ptrdiff_t>(h.size())) {
              ++corrupted;
            }
            Pool::free(std::move(h));
          }
          held.clear();
        }
      }
      for (auto& h : held) Pool::free(std::move(h));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(corrupted.load(), 0);
}

}  // namespace
}  // namespace corbel::types
