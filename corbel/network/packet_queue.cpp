#include "corbel/network/packet_queue.hpp"

#include <algorithm>

#include "corbel/types/fatal.hpp"

namespace corbel::network {
namespace {

// Emptied flow records kept for reuse; beyond this a burst of distinct flows is not remembered.
constexpr std::size_t kMaxSpare = 16;
// A source's consumed front is compacted away once it is this long and at least half the vector.
constexpr std::size_t kCompactAfter = 32;

// Binary min-heap steps. Ties are broken exactly as these steps fall, which decides the order in
// which the drop rule sees equally heavy flows, so keep them as they are.
template <typename T, typename Less>
bool heapDown(std::vector<T>& h, std::size_t i0, std::size_t n, Less less) {
  std::size_t i = i0;
  for (;;) {
    const std::size_t left = 2 * i + 1;
    if (left >= n) break;
    std::size_t j = left;
    if (const std::size_t right = left + 1; right < n && less(h[right], h[left])) j = right;
    if (!less(h[j], h[i])) break;
    std::swap(h[i], h[j]);
    i = j;
  }
  return i > i0;
}

template <typename T, typename Less>
void heapUp(std::vector<T>& h, std::size_t j, Less less) {
  while (j > 0) {
    const std::size_t parent = (j - 1) / 2;
    if (!less(h[j], h[parent])) break;
    std::swap(h[parent], h[j]);
    j = parent;
  }
}

// Restores the order after the element at i changed.
template <typename T, typename Less>
void heapFix(std::vector<T>& h, std::size_t i, Less less) {
  if (!heapDown(h, i, h.size(), less)) heapUp(h, i, less);
}

template <typename T, typename Less>
T heapRemove(std::vector<T>& h, std::size_t i, Less less) {
  const std::size_t last = h.size() - 1;
  if (i != last) {
    std::swap(h[i], h[last]);
    if (!heapDown(h, i, last, less)) heapUp(h, i, less);
  }
  T out = std::move(h.back());
  h.pop_back();
  return out;
}

template <typename T>
void keepSpare(std::vector<T>& spare, T&& item) {
  if (spare.size() < kMaxSpare) spare.push_back(std::move(item));
}

template <typename T>
T takeSpare(std::vector<T>& spare) {
  if (spare.empty()) return T{};
  T out = std::move(spare.back());
  spare.pop_back();
  return out;
}

}  // namespace

packetQueue::info packetQueue::source::takeFront() {
  info out = std::move(infos[head]);
  ++head;
  if (head == infos.size()) {
    infos.clear();
    head = 0;
  } else if (head >= kCompactAfter && head * 2 >= infos.size()) {
    infos.erase(infos.begin(), infos.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  return out;
}

void packetQueue::push(pqHandle packet, clock::time_point time) {
  if (!packet) types::fatal();
  const std::uint64_t bytes = packet->size();

  // A new flow holds the newest packet of all, so appending it keeps each heap in order.
  const types::PublicKey& destKey = packet->destKey();
  auto d =
      std::find_if(dests_.begin(), dests_.end(), [&](const dest& x) { return x.key == destKey; });
  if (d == dests_.end()) {
    dests_.push_back(takeSpare(spareDests_));
    d = dests_.end() - 1;
    d->key = destKey;
  }
  const types::PublicKey& sourceKey = packet->sourceKey();
  auto s = std::find_if(d->sources.begin(), d->sources.end(),
                        [&](const source& x) { return x.key == sourceKey; });
  if (s == d->sources.end()) {
    d->sources.push_back(takeSpare(spareSources_));
    s = d->sources.end() - 1;
    s->key = sourceKey;
  }

  s->infos.push_back(info{std::move(packet), bytes, time});
  s->size += bytes;
  d->size += bytes;
  size_ += bytes;
}

packetQueue::info packetQueue::take(std::size_t di, std::size_t si) {
  const auto sourceLess = [](const source& a, const source& b) { return a.oldest() < b.oldest(); };
  const auto destLess = [](const dest& a, const dest& b) { return a.oldest() < b.oldest(); };

  dest& d = dests_[di];
  source& s = d.sources[si];
  info out = s.takeFront();
  s.size -= out.size;
  d.size -= out.size;
  size_ -= out.size;

  if (s.empty()) {
    keepSpare(spareSources_, heapRemove(d.sources, si, sourceLess));
  } else {
    heapFix(d.sources, si, sourceLess);
  }
  if (d.sources.empty()) {
    keepSpare(spareDests_, heapRemove(dests_, di, destLess));
  } else {
    heapFix(dests_, di, destLess);
  }
  return out;
}

std::optional<packetQueue::popped> packetQueue::pop() {
  if (dests_.empty()) return std::nullopt;
  // The first source of the first destination holds the oldest packet of the queue.
  info out = take(0, 0);
  return popped{std::move(out.packet), out.size, out.time};
}

bool packetQueue::drop() {
  if (dests_.empty()) return false;
  std::size_t di = 0;
  for (std::size_t i = 1; i < dests_.size(); ++i) {
    if (dests_[i].size > dests_[di].size) di = i;
  }
  const std::vector<source>& sources = dests_[di].sources;
  std::size_t si = 0;
  for (std::size_t i = 1; i < sources.size(); ++i) {
    if (sources[i].size > sources[si].size) si = i;
  }
  // The handle goes out of scope only after the queue is consistent again.
  info dropped = take(di, si);
  return true;
}

}  // namespace corbel::network
