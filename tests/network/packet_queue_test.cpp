/*
 * Checks the order, byte accounting and ownership rules of packetQueue, using records that log
 * their id when released. The fixture's push stamps each packet one millisecond after the last;
 * pop must then return the oldest packet overall, and drop must discard the oldest packet of the
 * heaviest source within the heaviest destination. Results are read from popped ids, from the
 * queue's size and from released_, which gets the ids of dropped packets and of popped ones once
 * their handles die. Small hand-computed cases come first, and the last test replays long random
 * sequences against a plain vector.
 */
#include "corbel/network/packet_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace corbel::network {
namespace {

using types::PublicKey;
using clock = packetQueue::clock;

// Only the first byte is set, so two keys are equal exactly when their letters are.
PublicKey keyOf(char name) {
  PublicKey k{};
  k[0] = static_cast<std::uint8_t>(name);
  return k;
}

// A queued record that logs its release, as a pooled record would return to its pool.
class testPacket final : public pqPacket {
 public:
  testPacket(int id, char source, char dest, std::size_t size, std::vector<int>* released)
      : id_(id), source_(keyOf(source)), dest_(keyOf(dest)), size_(size), released_(released) {}

  int id() const { return id_; }
  wirePacketType wireType() const override { return wirePacketType::typeTraffic; }
  const PublicKey& sourceKey() const override { return source_; }
  const PublicKey& destKey() const override { return dest_; }
  std::size_t size() const override { return size_; }
  void encode(Bytes& out) const override { out.insert(out.end(), size_, 0); }
  // The id is logged first because no member may be touched after the delete. Deleting itself also
  // means the record must live on the heap; the tests build it through makePacket.
  void release() override {
    released_->push_back(id_);
    delete this;
  }

 private:
  int id_;
  PublicKey source_;
  PublicKey dest_;
  std::size_t size_;
  std::vector<int>* released_;
};

// The cast is unchecked, so this is valid only for handles that hold a testPacket.
int idOf(const pqHandle& p) {
  return static_cast<const testPacket&>(*p).id();
}

class PacketQueueTest : public ::testing::Test {
 protected:
  // Distinct, increasing push times, one millisecond apart.
  void push(int id, char source, char dest, std::size_t size) {
    now_ += std::chrono::milliseconds(1);
    queue_.push(makePacket<testPacket>(id, source, dest, size, &released_), now_);
  }
  // Gives -1 for an empty queue, a value no test uses as an id. The handle dies on return, so the
  // popped id also lands in released_; the model test therefore clears that log before each drop
  // it checks.
  int popId() {
    auto p = queue_.pop();
    return p ? idOf(p->packet) : -1;
  }

  std::vector<int> released_;  // outlives the queue, which releases into it
  packetQueue queue_;
  clock::time_point now_{};
};

TEST_F(PacketQueueTest, EmptyQueue) {
  EXPECT_FALSE(queue_.pop().has_value());
  EXPECT_FALSE(queue_.drop());
  EXPECT_EQ(queue_.size(), 0u);
  EXPECT_TRUE(queue_.empty());
}

TEST_F(PacketQueueTest, DropsOldestOfHeaviestSourceOfHeaviestDestination) {
  // X holds 500 bytes against 50 for Y, and within X source A holds 400 against 100 for B. The
  // drop therefore takes A's older packet, id 1, and leaves 450.
  push(1, 'A', 'X', 100);
  push(2, 'B', 'X', 100);
  push(3, 'A', 'X', 300);
  push(4, 'C', 'Y', 50);
  EXPECT_EQ(queue_.size(), 550u);

  ASSERT_TRUE(queue_.drop());
  EXPECT_EQ(released_, std::vector<int>{1});
  EXPECT_EQ(queue_.size(), 450u);

  // B's packet is now the oldest.
  EXPECT_EQ(popId(), 2);
  EXPECT_EQ(popId(), 3);
  EXPECT_EQ(popId(), 4);
  EXPECT_EQ(popId(), -1);
  EXPECT_EQ(queue_.size(), 0u);
}

// On a tie the first flow loses its packet; in both ties that flow has the smaller key and the
// earlier push. One byte more (101 against 100) or a larger sum (60 + 60 against 100) moves the
// drop to the later flow.
TEST_F(PacketQueueTest, EqualWeightsDropTheFirstFlow) {
  const struct {
    const char* name;
    std::vector<std::tuple<int, char, char, std::size_t>> pushes;
    int dropped;
  } cases[] = {
      {"destinations", {{1, 'A', 'X', 100}, {2, 'A', 'Y', 100}}, 1},
      {"sources", {{1, 'A', 'X', 100}, {2, 'B', 'X', 100}}, 1},
      {"heavier later destination", {{1, 'A', 'X', 100}, {2, 'A', 'Y', 101}}, 2},
      {"heavier later source", {{1, 'A', 'X', 100}, {2, 'B', 'X', 60}, {3, 'B', 'X', 60}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replace the queue before clearing the log, so that ids released while the old queue goes
    // away are not counted for this case.
    queue_ = packetQueue();
    released_.clear();
    for (const auto& [id, s, d, n] : c.pushes) push(id, s, d, n);
    ASSERT_TRUE(queue_.drop());
    EXPECT_EQ(released_, std::vector<int>{c.dropped});
  }
}

TEST_F(PacketQueueTest, OversizedMessageIsDroppedAtOnce) {
  constexpr std::uint64_t kLimit = 1000;
  // A single packet above the limit must itself go, although nothing else is queued. ASSERT_TRUE
  // leaves the test if drop fails, so the loop cannot spin.
  push(1, 'A', 'X', 1200);
  while (queue_.size() > kLimit) ASSERT_TRUE(queue_.drop());
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(released_, std::vector<int>{1});
}

TEST_F(PacketQueueTest, FirstInFirstOutAcrossDestinations) {
  push(1, 'A', 'X', 10);
  push(2, 'A', 'Y', 20);
  push(3, 'A', 'Z', 30);
  // The pushes were stamped 1, 2 and 3 ms, so two back from now_ is the first packet's time.
  const clock::time_point first = now_ - std::chrono::milliseconds(2);
  auto p = queue_.pop();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(idOf(p->packet), 1);
  EXPECT_EQ(p->size, 10u);
  EXPECT_EQ(p->time, first);
  EXPECT_TRUE(released_.empty());  // a popped packet belongs to the caller
  EXPECT_EQ(popId(), 2);
  EXPECT_EQ(popId(), 3);
}

TEST_F(PacketQueueTest, ReleasesWhatIsLeftWhenDestroyed) {
  {
    packetQueue q;
    q.push(makePacket<testPacket>(1, 'A', 'X', 5, &released_));
    q.push(makePacket<testPacket>(2, 'B', 'Y', 5, &released_));
    // Declared after q, so p is destroyed first: its handle releases packet 1, then the queue
    // releases packet 2. The inner block makes both happen before the check, and sorting keeps the
    // release order out of it.
    auto p = q.pop();
    ASSERT_TRUE(p.has_value());
  }
  std::sort(released_.begin(), released_.end());
  EXPECT_EQ(released_, (std::vector<int>{1, 2}));
}

TEST_F(PacketQueueTest, SizeIsTakenWhenPushed) {
  // A record whose size changes while queued is still accounted as pushed.
  class growing final : public pqPacket {
   public:
    wirePacketType wireType() const override { return wirePacketType::typeTraffic; }
    const PublicKey& sourceKey() const override { return key_; }
    const PublicKey& destKey() const override { return key_; }
    std::size_t size() const override { return size_; }
    void encode(Bytes&) const override {}
    std::size_t size_ = 10;

   private:
    PublicKey key_{};
  };
  auto owned = makePacket<growing>();
  // Used to change the record after ownership has moved to the queue; valid only until the record
  // is released.
  growing* raw = owned.get();
  queue_.push(std::move(owned));
  raw->size_ = 99;
  EXPECT_EQ(queue_.size(), 10u);
  // Taking a fresh size of 99 from a total of 10 would wrap the unsigned sum, so pop must subtract
  // the 10 noted at push.
  auto p = queue_.pop();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size, 10u);
  EXPECT_EQ(queue_.size(), 0u);
}

// Random pushes, pops and drops against a plain list of packets, the way the links use the queue:
// after each push, drop while over the limit.
TEST_F(PacketQueueTest, MatchesReferenceModel) {
  struct entry {
    int id;
    char source, dest;
    std::uint64_t size;
  };
  // One flow keeps a long first-in-first-out run; many flows give deep heaps; a small limit
  // drops often.
  const struct {
    std::uint64_t seed;
    int flows;  // distinct sources and distinct destinations
    std::uint64_t limit;
    // At 45 percent, removals outnumber pushes, so that run tends to reach the empty queue as
    // well.
    int pushPercent;
  } runs[] = {
      {1, 1, 200000, 60}, {2, 2, 5000, 50},    {3, 4, 200000, 45},
      {4, 8, 20000, 70},  {5, 16, 200000, 55}, {6, 16, 3000, 80},
  };
  for (const auto& [seed, flows, limit, pushPercent] : runs) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    queue_ = packetQueue();
    released_.clear();
    std::vector<entry> model;  // in push order, which is time order

    // Checks a dropped id against the model and then removes it. The lambda must return void,
    // because a failing ASSERT leaves through a plain return.
    const auto checkDrop = [&](int id) {
      const auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.id == id; });
      ASSERT_NE(it, model.end());
      std::map<char, std::uint64_t> destTotal;
      std::map<char, std::uint64_t> sourceTotal;
      for (const auto& e : model) {
        destTotal[e.dest] += e.size;
        if (e.dest == it->dest) sourceTotal[e.source] += e.size;
      }
      // Equal totals pass, so any of several equally heavy flows is accepted. The dropped packet
      // is still in the model, so the lookup by its key adds nothing to the map being iterated.
      for (const auto& [d, total] : destTotal) ASSERT_LE(total, destTotal[it->dest]);
      for (const auto& [s, total] : sourceTotal) ASSERT_LE(total, sourceTotal[it->source]);
      const auto oldest = std::find_if(model.begin(), model.end(), [&](auto& e) {
        return e.dest == it->dest && e.source == it->source;
      });
      // The model is in push order, so the first match is the flow's oldest packet. Erasing comes
      // last because it invalidates these iterators.
      ASSERT_EQ(oldest, it);
      model.erase(it);
    };

    for (int step = 0, nextId = 0; step < 20000; ++step) {
      // Rolls below pushPercent push; two thirds of the rest pop and the remainder drop. With 60,
      // rolls 0 to 59 push, 60 to 85 pop and 86 to 99 drop.
      const int roll = static_cast<int>(rng() % 100);
      if (roll < pushPercent) {
        const char s = static_cast<char>('A' + rng() % flows);
        const char d = static_cast<char>('P' + rng() % flows);
        const std::uint64_t n = 1 + rng() % 1500;
        push(nextId, s, d, n);
        model.push_back({nextId++, s, d, n});
        while (queue_.size() > limit) {
          released_.clear();
          ASSERT_TRUE(queue_.drop());
          ASSERT_EQ(released_.size(), 1u);
          checkDrop(released_[0]);
        }
      } else if (roll < pushPercent + (100 - pushPercent) * 2 / 3) {
        const int got = popId();
        if (model.empty()) {
          ASSERT_EQ(got, -1);
        } else {
          ASSERT_EQ(got, model.front().id);
          model.erase(model.begin());
        }
      } else {
        released_.clear();
        // An empty queue must answer false. The model is not yet updated here, so it still shows
        // what the queue held before the drop.
        ASSERT_EQ(queue_.drop(), !model.empty());
        if (!model.empty()) {
          ASSERT_EQ(released_.size(), 1u);
          checkDrop(released_[0]);
        }
      }
      // Summed afresh after each step, so a wrong size shows up at the step that caused it.
      std::uint64_t total = 0;
      for (const auto& e : model) total += e.size;
      ASSERT_EQ(queue_.size(), total);
      ASSERT_EQ(queue_.empty(), model.empty());
    }
  }
}

}  // namespace
}  // namespace corbel::network
