// The session manager's dispatch of whatever datagrams arrive: hostile bytes from any of a few
// sources, inits and acks that the sources did sign (or signed wrong), traffic that names a key
// pair nobody holds, and the node's own writes to those sources, which hold a packet and offer an
// init until a session exists. One node serves the whole run, with tables kept small so that the
// limits are reached; each input leaves them empty. A model of the tables follows every step:
// which sources have a session and which a pending packet, each session's key counters, and the
// bytes each has sent.
//
// Input: commands; each command's first byte says what it is (see `command`), the next names the
// source.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "corbel/encrypted/crypto.hpp"
#include "corbel/encrypted/packet_conn.hpp"
#include "corbel/encrypted/session_manager.hpp"
#include "corbel/encrypted/session_messages.hpp"
#include "corbel/network/pool.hpp"
#include "corbel/network/router.hpp"
#include "message_fuzz.hpp"
#include "session_fuzz.hpp"

namespace {

using namespace corbel::encrypted::fuzz;

using namespace corbel;
using namespace corbel::encrypted;
using types::Bytes;

constexpr std::size_t kMaxSessions = 3;
constexpr std::size_t kMaxBuffers = 2;

// Sources 0 to 4 are other nodes, 5 a key that is no valid key at all (its messages are signed with
// source 0's private key). The node's own key is none of them: what the node sends itself would
// stay with its routing layer from one input to the next.
constexpr std::size_t kSources = 6;
constexpr std::size_t kInvalid = 5;

struct bed {
  bed() {
    if (sodium_init() < 0) std::abort();
    for (std::size_t i = 0; i < kInvalid; ++i) {
      sources[i] = seeded(static_cast<std::uint8_t>(10 + i));
    }
    sources[kInvalid] = sources[0];
    sources[kInvalid].pub.fill(0);
    for (std::size_t i = 0; i < offers.size(); ++i) {
      boxPriv priv;
      priv.fill(static_cast<std::uint8_t>(0x60 + i));
      crypto_scalarmult_base(offers[i].data(), priv.data());
    }
    offers[6].fill(0);
    offers[7].fill(0xff);
    sessionConfig c;
    c.maxSessions = kMaxSessions;
    c.maxBuffers = kMaxBuffers;
    c.initAnswersBurst = 4;
    // Made on the loop, where the handlers of the timers it starts come from and go back to the
    // loop thread's recycled memory.
    FUZZ_CHECK(from.block([&] {
      auto made = PacketConn::NewPacketConnWithPassword(
          loop.io(), self.priv, std::span<const std::uint8_t>(kPassword),
          {[](network::config& nc) { nc.peerTimeout = std::chrono::hours(1); }}, c);
      if (!made) std::abort();
      node = std::move(made).value();
    }));
  }

  static constexpr std::array<std::uint8_t, 4> kPassword{'f', 'u', 'z', 'z'};
  static constexpr std::array<std::uint8_t, 5> kOtherPassword{'o', 't', 'h', 'e', 'r'};
  actor::Loop loop{1};
  actor::Actor from{loop};  // the harness's own actor, as the network reader would be
  edKeys self = seeded(1);
  std::shared_ptr<PacketConn> node;
  std::array<edKeys, kSources> sources{};
  std::array<boxPub, 8> offers{};
  groupAuth group = newGroupAuth(std::span<const std::uint8_t>(kPassword));
  groupAuth otherGroup = newGroupAuth(std::span<const std::uint8_t>(kOtherPassword));
};

bed& theBed() {
  static bed* const b = new bed;  // lives for the whole fuzzing run
  return *b;
}

// What the harness believes one session holds.
struct modelSession {
  std::optional<std::uint64_t> seq;  // of the last accepted offer; none before the first
  std::uint64_t localKeySeq = 0;
  std::uint64_t remoteKeySeq = 0;
  std::uint64_t tx = 0;
};

// What the harness believes the manager holds.
struct model {
  std::array<std::optional<modelSession>, kSources> sessions;
  std::array<std::optional<std::size_t>, kSources> buffers;  // the held packet's size
  std::array<std::uint64_t, kSources> lastSeq{};             // of the latest offer each sent

  std::size_t count(const auto& table) const {
    return static_cast<std::size_t>(
        std::count_if(table.begin(), table.end(), [](const auto& e) { return e.has_value(); }));
  }

  // A valid init or ack from `src`; both update a session that is there.
  void offer(std::size_t src, const sessionInit& init) {
    auto& s = sessions[src];
    if (!s) {
      if (count(sessions) >= kMaxSessions) return;
      s.emplace();
      if (buffers[src]) {
        s->tx += *buffers[src];  // the held packet goes out once the session is there
        buffers[src].reset();
      }
    }
    if (s->seq && *s->seq >= init.seq) return;
    s->seq = init.seq;
    s->remoteKeySeq = init.keySeq;
    ++s->localKeySeq;
  }

  void write(std::size_t dst, std::size_t size) {
    if (sessions[dst]) {
      sessions[dst]->tx += size;
      return;
    }
    if (!buffers[dst] && count(buffers) >= kMaxBuffers) return;
    buffers[dst] = size;  // replaces an earlier packet
  }
};

enum class command : std::uint8_t { raw, offer, traffic, write, deliver };
constexpr std::uint8_t kCommands = 5;
// Flags of an offer, above the command.
constexpr std::uint8_t kAck = 1 << 3;
constexpr std::uint8_t kWrongGroup = 1 << 4;
constexpr std::uint8_t kWrongSigner = 1 << 5;
constexpr std::uint8_t kAnyKeySeq = 1 << 6;

struct run {
  explicit run(reader& in) : in(in), pc(*theBed().node) {}

  // Leaves the tables empty for the next input: every session ends as its idle timer would end
  // it, and every pending packet leaves with the session that an offer from its peer makes.
  ~run() {
    bed& b = theBed();
    for (std::size_t i = 0; i < kSources; ++i) end(i);
    for (std::size_t i = 0; i < kInvalid; ++i) {
      if (!m.buffers[i]) continue;
      sessionInit init{b.offers[0], b.offers[1], 0, 1};
      Bytes msg;
      encryptInit(msg, sessionType::init, init, b.sources[i].priv, b.self.pub, b.group.bytes());
      datagram(i, std::move(msg));
      deliver();
      end(i);
    }
    auto& mgr = pc.sessions;
    const auto counts = mgr.actor.block([&mgr] {
      return std::pair{mgr._sessionCount(), mgr._bufferCount()};
    });
    FUZZ_CHECK(counts && counts->first == 0 && counts->second == 0);
    // The router has taken what the sessions sent, and the timers that ended have run.
    FUZZ_CHECK(pc.routing().core().router->actor.block([] {}));
    settle(b.from);
  }

  // Ends the session of source `i`, if any, once it has run what it was given.
  void end(std::size_t i) {
    auto& mgr = pc.sessions;
    const edPub key = theBed().sources[i].pub;
    auto s = mgr.actor.block([&mgr, &key] { return mgr._session(key); });
    FUZZ_CHECK(s);
    if (!*s) return;
    FUZZ_CHECK(mgr.actor.block([&mgr, &s] { mgr.expire(*s); }));
    FUZZ_CHECK(mgr.actor.block([] {}));
    FUZZ_CHECK((*s)->actor.block([] {}));
  }

  // Hands the datagrams so far to the manager as one batch, as the network reader does. The
  // records are made on the loop, where they are freed.
  void deliver() {
    if (batch.empty()) return;
    bed& b = theBed();
    FUZZ_CHECK(b.from.block([&] {
      network::trafficBatch records;
      for (const auto& [src, msg] : batch) {
        network::trafficHandle tr = network::allocTraffic();
        tr->source = b.sources[src].pub;
        network::setPacket(tr->payload, msg);
        records.push(std::move(tr));
      }
      pc.sessions.handleData(b.from, std::move(records));
    }));
    batch.clear();
  }

  void datagram(std::size_t src, Bytes msg) { batch.emplace_back(src, std::move(msg)); }

  void offer(std::uint8_t op, std::size_t src) {
    bed& b = theBed();
    sessionInit init;
    init.current = b.offers[in.byte() % b.offers.size()];
    init.next = b.offers[in.byte() % b.offers.size()];
    init.keySeq = (op & kAnyKeySeq) ? in.u64() : in.byte();
    init.seq = m.lastSeq[src] + static_cast<std::int8_t>(in.byte());
    m.lastSeq[src] = init.seq;
    const edKeys& signer = (op & kWrongSigner) ? b.sources[(src + 1) % kInvalid] : b.sources[src];
    const groupAuth& g = (op & kWrongGroup) ? b.otherGroup : b.group;
    Bytes msg;
    encryptInit(msg, (op & kAck) ? sessionType::ack : sessionType::init, init, signer.priv,
                b.self.pub, g.bytes());
    const bool valid = src != kInvalid && !(op & kWrongSigner) && !(op & kWrongGroup);
    if (valid) m.offer(src, init);
    datagram(src, std::move(msg));
  }

  // Traffic with counters and nonce from the input and a body that no key opens.
  void traffic(std::size_t src) {
    Bytes msg{static_cast<std::uint8_t>(sessionType::traffic), in.byte(), in.byte(), in.byte()};
    for (auto& x : std::span(msg).subspan(1)) x &= 0x7f;  // one-byte counters
    const auto body = in.bytes(in.byte());
    msg.insert(msg.end(), body.begin(), body.end());
    msg.resize(std::max(msg.size(), kSessionTrafficMinSize));
    datagram(src, std::move(msg));
  }

  // To a source that can sign, so that the packet can leave before the next input.
  void write(std::size_t src) {
    const std::size_t dst = src % kInvalid;
    const auto payload = in.bytes(in.byte());
    deliver();  // in order with what came before
    m.write(dst, payload.size());
    auto wrote = pc.WriteTo(payload, theBed().sources[dst].pub);
    FUZZ_CHECK(wrote && *wrote == payload.size());
  }

  // The tables and every session against the model, once everything delivered has run.
  void check() {
    bed& b = theBed();
    deliver();
    auto& mgr = pc.sessions;
    std::array<std::shared_ptr<sessionInfo>, kSources> sessions;
    const auto counts = mgr.actor.block([&] {
      for (std::size_t i = 0; i < kSources; ++i) sessions[i] = mgr._session(b.sources[i].pub);
      return std::pair{mgr._sessionCount(), mgr._bufferCount()};
    });
    FUZZ_CHECK(counts);
    FUZZ_CHECK(counts->first == m.count(m.sessions));
    FUZZ_CHECK(counts->second == m.count(m.buffers));
    for (std::size_t i = 0; i < kSources; ++i) {
      FUZZ_CHECK((sessions[i] != nullptr) == m.sessions[i].has_value());
      if (!sessions[i]) continue;
      sessionInfo& s = *sessions[i];
      const auto got = s.actor.block([&s] {
        return std::array{s._localKeySeq(), s._remoteKeySeq(), s.rx(), s.tx()};
      });
      FUZZ_CHECK(got);
      const modelSession& want = *m.sessions[i];
      FUZZ_CHECK((*got)[0] == want.localKeySeq);
      FUZZ_CHECK((*got)[1] == want.remoteKeySeq);
      FUZZ_CHECK((*got)[2] == 0);  // nothing it was sent could open
      FUZZ_CHECK((*got)[3] == want.tx);
    }
  }

  reader& in;
  PacketConn& pc;
  model m;
  std::vector<std::pair<std::size_t, Bytes>> batch;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bed& b = theBed();
  reader in{std::span(data, size)};
  {
    run r(in);
    while (!in.in.empty()) {
      const std::uint8_t op = in.byte();
      const std::size_t src = in.byte() % kSources;
      switch (static_cast<command>(op % kCommands)) {
        case command::raw: {
          const std::size_t low = in.byte();
          const std::size_t n = low | (std::size_t{in.byte()} << 8);
          const auto bytes = in.bytes(n);
          r.datagram(src, Bytes(bytes.begin(), bytes.end()));
          break;
        }
        case command::offer:
          r.offer(op, src);
          break;
        case command::traffic:
          r.traffic(src);
          break;
        case command::write:
          r.write(src);
          break;
        case command::deliver:
          r.check();
          break;
      }
    }
    r.check();
  }
  // Every pool empty on both threads, so that each input frees what it allocated and the fuzzer's
  // leak check finds nothing to scan for.
  FUZZ_CHECK(b.from.block([] { network::trimPools(); }));
  network::trimPools();
  return 0;
}
