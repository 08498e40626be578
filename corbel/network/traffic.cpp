/*
 * Keeps traffic records in circulation and converts them to and from frames. A record comes from
 * the thread's cache, the shared pool or the heap, and returns when its last owner releases it,
 * reset but with its path capacity kept. Going out, a frame is either copied whole by encode or
 * built in front of the payload by takeFrame. Coming in, both decode forms parse the header first
 * and touch the payload only once that has succeeded, so a malformed message leaves the record as
 * it was.
 */
#include "corbel/network/traffic.hpp"

#include "corbel/network/pool.hpp"

namespace corbel::network {
namespace {

// Records waiting for reuse, in one class; idle ones beyond the cap are freed. Threads keep a few
// of their own in front of it (`recordCache`).
class trafficPool {
 public:
  using Item = traffic*;
  static constexpr std::size_t kMaxIdle = 4096;
  static constexpr std::size_t kThreadClasses = 1;
  static constexpr std::size_t kThreadSlots = 16;

  std::size_t take(std::size_t, traffic** out, std::size_t max) { return idle_.take(out, max); }

  void give(std::size_t, traffic** items, std::size_t count) {
    // keep returns how many items the list accepted, and the loop frees the rest: if it accepts 6
    // of 16, items 6 to 15 are deleted.
    for (std::size_t i = idle_.keep(items, count, kMaxIdle); i < count; ++i) delete items[i];
  }

  std::size_t thread_limit(std::size_t) const { return kThreadSlots; }

  void trim() {
    for (traffic* t : idle_.take_all()) delete t;
  }

 private:
  types::IdleList<traffic*> idle_;
};

// Never destroyed: records may come back from other static objects' destructors at exit.
trafficPool& pool() {
  static auto* p = new trafficPool;
  return *p;
}

using recordCache = types::ThreadCache<pool>;

// Advances `buf` past one well-formed path; false (buf unchanged) otherwise.
bool skipPath(std::span<const std::uint8_t>& buf) {
  // Ports are read until the terminating 0: for ports 3, 5, 0 the span ends up just after the 0.
  // Input that runs out before a 0 fails.
  auto rest = buf;
  for (;;) {
    std::uint64_t port = 0;
    if (!wireChopUint(port, rest)) return false;
    if (port == 0) break;
  }
  buf = rest;
  return true;
}

}  // namespace

void trimTrafficPool() {
  // Flushed first, so that records this thread's cache hands back to the pool are freed by the
  // trim that follows.
  recordCache::flush();
  pool().trim();
}

trafficHandle allocTraffic() {
  traffic* t = nullptr;
  if (!recordCache::take(0, t)) t = new traffic();
  return trafficHandle(t);
}

trafficHandle traffic::share() {
  // Relaxed is enough: the caller already owns the record, so the count cannot reach zero
  // meanwhile, and the increment publishes no data.
  owners_.n.fetch_add(1, std::memory_order_relaxed);
  return trafficHandle(this);
}

void traffic::release() {
  // fetch_sub returns the old count: of two owners, the first sees 2 and leaves, the second sees 1
  // and recycles. The acquire-release order makes every other owner's use of the record finish
  // before the reset below.
  if (owners_.n.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Restored here because allocTraffic hands out a recycled record without touching its count.
  owners_.n.store(1, std::memory_order_relaxed);
  freePacket(std::move(payload));
  path.clear();
  from.clear();
  source = {};
  dest = {};
  watermark = ~std::uint64_t{0};
  // Has to be the last step: once given back, the record may be handed out again.
  recordCache::give(0, this);
}

std::size_t traffic::size() const {
  return wireSizePath(path) + wireSizePath(from) + 2 * types::kPublicKeySize +
         wireSizeUint(watermark) + payload.size();
}

void traffic::encodeHeader(Bytes& out) const {
  wireAppendPath(out, path);
  wireAppendPath(out, from);
  wireAppendSlice(out, source);
  wireAppendSlice(out, dest);
  wireAppendUint(out, watermark);
}

void traffic::encode(Bytes& out) const {
  const std::size_t start = out.size();
  encodeHeader(out);
  types::append_bytes(out, payload);
  wireCheckAppended(out, start, size());
}

std::optional<types::PacketBuffer> traffic::takeFrame(std::uint64_t length, Bytes& scratch) {
  if (shared()) return std::nullopt;  // another owner still reads the payload
  scratch.clear();
  wireAppendUint(scratch, length);
  scratch.push_back(static_cast<std::uint8_t>(wirePacketType::typeTraffic));
  encodeHeader(scratch);
  // The header's length varies with its integers and paths, so it is built in scratch and measured
  // before the payload changes. On this return the payload is intact and encode can still be used.
  if (scratch.size() > payload.headroom()) return std::nullopt;
  const auto front = payload.prepend(scratch.size());
  std::copy(scratch.begin(), scratch.end(), front.begin());
  return std::move(payload);
}

types::Result<std::span<const std::uint8_t>> traffic::decodeHeader(
    std::span<const std::uint8_t> data) {
  // Validate everything first, so that the record's own buffers can be reused without a
  // half-decoded state on failure.
  auto rest = data;
  const auto pathStart = rest;
  // This pass only finds where each path ends; the paths are decoded further down, once the keys
  // and watermark have parsed too.
  if (!skipPath(rest)) return types::Error::ErrDecode;
  const auto fromStart = rest;
  if (!skipPath(rest)) return types::Error::ErrDecode;
  PublicKey s;
  PublicKey d;
  std::uint64_t w = 0;
  if (!wireChopSlice(s, rest) || !wireChopSlice(d, rest) || !wireChopUint(w, rest)) {
    return types::Error::ErrDecode;
  }
  path.clear();
  from.clear();
  wireDecodePath(path, pathStart);
  wireDecodePath(from, fromStart);
  source = s;
  dest = d;
  watermark = w;
  return rest;
}

types::Status traffic::decode(std::span<const std::uint8_t> data) {
  auto rest = decodeHeader(data);
  if (!rest) return std::move(rest).error();
  setPayload(*rest);
  return types::Status::success();
}

types::Status traffic::decode(types::PacketBuffer& frame, std::span<const std::uint8_t> body) {
  auto rest = decodeHeader(body);
  if (!rest) return std::move(rest).error();
  // The old buffer goes back to the byte pool before the frame's replaces it.
  freePacket(std::move(payload));
  payload = std::move(frame);
  // The header's result still points into the buffer just moved, so the difference is everything
  // before the payload. If the body starts 3 bytes into the frame and its header takes 80, 83
  // bytes are dropped.
  payload.consume(static_cast<std::size_t>(rest->data() - payload.data()));
  return types::Status::success();
}

void traffic::setPayload(std::span<const std::uint8_t> bytes) {
  setPacket(payload, bytes);
}

// The owner count and batch link are left alone, since they belong to this record and not to its
// contents.
void traffic::copyFrom(const traffic& other) {
  path.assign(other.path.begin(), other.path.end());
  from.assign(other.from.begin(), other.from.end());
  source = other.source;
  dest = other.dest;
  watermark = other.watermark;
  setPayload(other.payload);
}

}  // namespace corbel::network
