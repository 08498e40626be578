// The KCP engine of a link, in two modes chosen by byte 0 of the input.
//
// Hostile peer: the rest of the input is a program of operations on one engine (datagrams of raw
// bytes, segments built from the input's fields under the engine's conversation, sends, reads and
// flushes at later times). Everything the engine emits must be well-formed segments of its
// conversation within the MTU; what one input emits is never longer than the input (no
// amplification); what it holds readable never exceeds what came; and after a flush its next due
// time lies after now and within two minutes (no spinning timer, no lost one).
//
// Faulty path: two engines stream bytes to each other over a path the input controls (deliver,
// drop, duplicate, hold back, let time pass), starting at a clock the input sets, near the wrap of
// the 32-bit millisecond counter if it likes. Once the path heals, both streams must arrive whole
// and in order, and both engines go quiet.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "input_reader.hpp"
#include "message_fuzz.hpp"
#include "src/core/kcp/engine.hpp"
#include "src/core/kcp/little_endian.hpp"

using namespace ostrelld::core::kcp;
using Bytes = std::vector<std::uint8_t>;
using reader = ostrelld::fuzz::inputReader;

namespace {

constexpr std::uint32_t kConv = 0x11223344;
constexpr std::size_t kHeadroom = 8;
constexpr std::size_t kTailroom = 4;
constexpr std::uint32_t kLongestWait = 120000;  // ms: the longest window probe back-off
constexpr std::size_t kMostSent = 256 << 10;

// Byte i of a stream: a pattern that shows a byte lost, repeated or out of place.
std::uint8_t patternAt(std::size_t i, std::uint8_t salt) {
  return static_cast<std::uint8_t>(i * 131 + (i >> 8) * 7 + salt);
}

std::int32_t diff(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

// The segments of one emitted datagram: the engine's own conversation, known commands, never a
// fragment, lengths that add up.
void checkEmitted(std::span<const std::uint8_t> datagram, std::size_t length,
                  const engineSettings& settings) {
  FUZZ_CHECK(datagram.size() == kHeadroom + settings.mtu + kTailroom);
  FUZZ_CHECK(length > 0 && length <= settings.mtu);
  auto rest = datagram.subspan(kHeadroom, length);
  while (!rest.empty()) {
    FUZZ_CHECK(rest.size() >= kSegmentHeader);
    FUZZ_CHECK(readU32(rest.data()) == kConv);
    FUZZ_CHECK(rest[4] >= 81 && rest[4] <= 84 && rest[5] == 0);
    const std::uint32_t len = readU32(rest.data() + 20);
    FUZZ_CHECK(len <= rest.size() - kSegmentHeader);
    FUZZ_CHECK(rest[4] == 81 || len == 0);
    rest = rest.subspan(kSegmentHeader + len);
  }
}

void checkDue(const engine& e, std::uint32_t now) {
  if (const auto due = e.check(now)) {
    FUZZ_CHECK(diff(*due, now) > 0);
    FUZZ_CHECK(diff(*due, now) <= static_cast<std::int32_t>(kLongestWait));
  }
}

void hostilePeer(reader& in) {
  const engineSettings settings;
  std::size_t emitted = 0;
  engine e(kConv, settings, kHeadroom, kTailroom,
           [&](std::span<std::uint8_t> datagram, std::size_t length) {
             checkEmitted(datagram, length, settings);
             emitted += length;
           });
  std::uint32_t now = in.u32();
  std::size_t came = 0, read = 0, sent = 0;
  Bytes datagram, buffer;
  while (!in.done()) {
    switch (in.u8() % 5) {
      case 0: {  // raw bytes
        const auto bytes = in.bytes(in.u16() % 1500);
        datagram.assign(bytes.begin(), bytes.end());
        break;
      }
      case 1: {  // segments of our conversation, fields from the input
        datagram.clear();
        for (std::size_t n = 1 + in.u8() % 4; n > 0; --n) {
          std::uint8_t h[kSegmentHeader] = {};
          writeU32(h, kConv);
          h[4] = static_cast<std::uint8_t>(81 + in.u8() % 5);  // 85: one past the last command
          h[5] = in.u8() % 2;
          writeU16(h + 6, in.u16());
          writeU32(h + 8, now - in.u8());
          writeU32(h + 12, in.u16() % 1024);  // sequence and unacknowledged numbers near the
          writeU32(h + 16, in.u16() % 1024);  // windows, where they do something
          const auto payload = in.bytes(in.u8() * 4);
          // A length past the datagram's end, now and then.
          const std::uint32_t len = in.u8() == 0xFF ? 0xFFFFFFF0u : payload.size();
          writeU32(h + 20, len);
          datagram.insert(datagram.end(), h, h + kSegmentHeader);
          datagram.insert(datagram.end(), payload.begin(), payload.end());
        }
        break;
      }
      case 2: {  // the application sends
        const std::size_t n = std::min<std::size_t>(in.u16(), kMostSent - sent);
        buffer.resize(n);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = patternAt(sent + i, 0);
        e.send(buffer);
        sent += n;
        continue;
      }
      case 3: {  // and reads
        const std::size_t before = e.readable();
        buffer.resize(in.u16());
        const std::size_t n = e.recv(buffer);
        FUZZ_CHECK(n <= buffer.size() && n <= before && e.readable() == before - n);
        read += n;
        continue;
      }
      default:  // time passes
        now += in.u16();
        e.flush(now);
        checkDue(e, now);
        continue;
    }
    const std::size_t before = emitted;
    e.input(datagram, now);
    FUZZ_CHECK(emitted - before <= datagram.size());
    came += datagram.size();
    FUZZ_CHECK(read + e.readable() <= came);
    e.flush(now);
    checkDue(e, now);
  }
}

// One direction's state on the faulty path.
struct side {
  std::unique_ptr<engine> kcp;
  std::size_t sent = 0, received = 0;
  std::uint8_t salt = 0;
};

void faultyPath(reader& in) {
  const engineSettings settings;
  struct datagram {
    int to;
    Bytes bytes;
  };
  std::deque<datagram> path;
  side ends[2];
  for (int i = 0; i < 2; ++i) {
    ends[i].salt = static_cast<std::uint8_t>(i * 97);
    ends[i].kcp =
        std::make_unique<engine>(kConv, settings, kHeadroom, kTailroom,
                                 [&, to = 1 - i](std::span<std::uint8_t> d, std::size_t length) {
                                   checkEmitted(d, length, settings);
                                   const auto bytes = d.subspan(kHeadroom, length);
                                   path.push_back({to, Bytes(bytes.begin(), bytes.end())});
                                 });
  }
  std::uint32_t now = in.u32();
  Bytes buffer(1 << 16);
  const auto readAll = [&](side& s) {
    while (const std::size_t n = s.kcp->recv(buffer)) {
      const side& from = ends[&s == &ends[0] ? 1 : 0];
      for (std::size_t i = 0; i < n; ++i) {
        FUZZ_CHECK(buffer[i] == patternAt(s.received + i, from.salt));
      }
      s.received += n;
      FUZZ_CHECK(s.received <= from.sent);
    }
  };
  const auto deliver = [&](datagram d) {
    FUZZ_CHECK(ends[d.to].kcp->input(d.bytes, now));
    ends[d.to].kcp->flush(now);
  };

  while (!in.done()) {
    const std::uint8_t op = in.u8();
    side& s = ends[op & 1];
    switch ((op >> 1) % 7) {
      case 0: {  // send
        const std::size_t n = std::min<std::size_t>(in.u16(), kMostSent - s.sent);
        buffer.resize(n);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = patternAt(s.sent + i, s.salt);
        s.kcp->send(buffer);
        s.sent += n;
        buffer.resize(1 << 16);
        s.kcp->flush(now);
        break;
      }
      case 1:
        readAll(s);
        s.kcp->flush(now);
        break;
      case 2:  // the oldest datagram arrives
      case 3:
        if (!path.empty()) {
          auto d = std::move(path.front());
          path.pop_front();
          deliver(std::move(d));
        }
        break;
      case 4:  // is lost
        if (!path.empty()) path.pop_front();
        break;
      case 5:  // arrives twice, or falls behind
        if (!path.empty()) {
          if (op & 0x80) {
            deliver(path.front());
          } else {
            path.push_back(std::move(path.front()));
            path.pop_front();
          }
        }
        break;
      default:  // time passes; timers fire
        now += in.u16() % 5000;
        for (side& e : ends) e.kcp->flush(now);
        break;
    }
  }

  // The path heals: everything arrives, each side reads, timers fire when due.
  for (int round = 0;; ++round) {
    FUZZ_CHECK(round < 20000);
    while (!path.empty()) {
      auto d = std::move(path.front());
      path.pop_front();
      deliver(std::move(d));
    }
    std::optional<std::uint32_t> next;
    for (side& e : ends) {
      readAll(e);
      e.kcp->flush(now);
      if (const auto due = e.kcp->check(now); due && (!next || diff(*due, *next) < 0)) next = due;
    }
    if (!path.empty()) continue;
    if (ends[0].received == ends[1].sent && ends[1].received == ends[0].sent && !next) break;
    FUZZ_CHECK(next.has_value());  // something is still missing, so something must be due
    now = diff(*next, now) > 0 ? *next : now + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  reader in(data + 1, size - 1);
  if (data[0] & 1) {
    faultyPath(in);
  } else {
    hostilePeer(in);
  }
  return 0;
}
