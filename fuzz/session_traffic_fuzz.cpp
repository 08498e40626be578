// Traffic messages fed into a live session. Each input makes a fresh session with a fixed peer,
// whose own first keys are pairs the harness holds (handed to it as a pending handshake's keys
// would be), so that the harness can seal messages for each of its three receiving slots. A model
// of the session follows every message: which slot it selects, whether its nonce is fresh, whether
// it opens, and the ratchet it may set off; the payloads the connection's readers get, the byte
// count and the key counters must be the model's. Messages sealed by the harness are also checked
// against sealTraffic, parseTraffic and openTraffic.
//
// Input: a header (flags, the session's two keys, the peer's first offer), then commands; each
// command's first byte says what it is (see `command`).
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
#include "corbel/encrypted/session.hpp"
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

constexpr std::size_t kKeys = 8;

struct bed {
  bed() {
    if (sodium_init() < 0) std::abort();
    const edKeys node = seeded(1);
    for (std::size_t i = 0; i < kKeys; ++i) {
      own[i].priv.fill(static_cast<std::uint8_t>(0x40 + i));
      crypto_scalarmult_base(own[i].pub.data(), own[i].priv.data());
    }
    // What the peer may offer: ordinary keys, and the low-order and non-canonical ones a hostile
    // peer would.
    for (std::size_t i = 0; i < 5; ++i) offers[i] = own[(i + 3) % kKeys].pub;
    offers[5].fill(0);
    offers[6] = {};
    offers[6][0] = 1;
    offers[7].fill(0xff);
    for (std::size_t i = 0; i < kKeys; ++i) {
      std::array<std::uint8_t, 32> product;
      lowOrderOffer[i] =
          crypto_scalarmult(product.data(), own[0].priv.data(), offers[i].data()) != 0;
      for (std::size_t j = 0; j < kKeys; ++j) offerShared[i][j] = shared(offers[i], own[j].priv);
    }
    for (std::size_t i = 0; i < conns.size(); ++i) {
      sessionConfig c;
      // Payloads stay queued for readers until the input ends: never park the reader for them.
      c.readQueue = std::size_t{1} << 30;
      // A ratchet on every step the peer takes, or only on its first (the input ends well within
      // the interval).
      c.ratchetInterval = i == 0 ? Duration(-1) : std::chrono::hours(1);
      auto made = PacketConn::NewPacketConnWithPassword(
          loop.io(), node.priv, std::span<const std::uint8_t>(kPassword),
          {[](network::config& nc) { nc.peerTimeout = std::chrono::hours(1); }}, c);
      if (!made) std::abort();
      conns[i] = std::move(made).value();
      // Reads of an empty queue then end at once, so that the harness can drain it.
      conns[i]->SetReadDeadline(PacketConn::TimePoint{});
    }
  }

  static constexpr std::array<std::uint8_t, 4> kPassword{'f', 'u', 'z', 'z'};
  actor::Loop loop{1};
  edKeys peer = seeded(2);
  std::array<boxKeys, kKeys> own{};  // pairs the session can be given as its own
  std::array<boxPub, kKeys> offers{};
  std::array<bool, kKeys> lowOrderOffer{};
  std::array<std::array<boxShared, kKeys>, kKeys> offerShared{};
  std::array<std::shared_ptr<PacketConn>, 2> conns;
};

bed& theBed() {
  static bed* const b = new bed;  // lives for the whole fuzzing run
  return *b;
}

// True for a point whose X25519 product with every private key is zero: its shared key is the
// same whatever the private half.
// The shared key of `pub` with own pair `mine`; those of the offers are computed once.
boxShared ownShared(const boxPub& pub, std::size_t mine) {
  bed& b = theBed();
  for (std::size_t i = 0; i < kKeys; ++i) {
    if (b.offers[i] == pub) return b.offerShared[i][mine];
  }
  return shared(pub, b.own[mine].priv);
}

bool lowOrder(const boxPub& pub) {
  bed& b = theBed();
  for (std::size_t i = 0; i < kKeys; ++i) {
    if (b.offers[i] == pub) return b.lowOrderOffer[i];
  }
  std::array<std::uint8_t, 32> s;
  return crypto_scalarmult(s.data(), b.own[0].priv.data(), pub.data()) != 0;
}

// A varint in exactly `width` bytes (over-long when more than it needs).
void putUint(Bytes& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i + 1 < width; ++i) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::size_t uintSize(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

std::optional<std::uint64_t> chopUint(std::span<const std::uint8_t>& in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10 && i < in.size(); ++i) {
    if (i == 9 && in[i] > 1) return std::nullopt;
    v |= std::uint64_t{in[i] & 0x7fu} << (7 * i);
    if ((in[i] & 0x80) == 0) {
      in = in.subspan(i + 1);
      return v;
    }
  }
  return std::nullopt;
}

std::array<std::uint8_t, kBoxNonceSize> nonceBytes(std::uint64_t n) {
  std::array<std::uint8_t, kBoxNonceSize> out{};
  for (int i = 0; i < 8; ++i) out[kBoxNonceSize - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

// What the harness believes the session holds.
struct model {
  bool everyStep = false;
  std::optional<std::uint64_t> seq;  // of the last accepted offer; none before the first
  std::uint64_t remoteKeySeq = 0;
  std::uint64_t localKeySeq = 0;
  boxPub current{}, next{};  // the peer's
  // The session's own pairs by index into bed::own; nothing for fresh ones nobody knows.
  std::optional<std::size_t> recv, send, nextOwn;
  std::uint64_t recvNonce = 0, nextSendNonce = 0, nextRecvNonce = 0;
  bool rotated = false;
  std::uint64_t rx = 0;
  std::vector<Bytes> delivered;

  enum class slotKind { recv, nextSend, nextRecv };

  std::optional<slotKind> pick(std::uint64_t c, std::uint64_t a) const {
    if (c == remoteKeySeq && localKeySeq == a + 1) return slotKind::recv;
    if (c == remoteKeySeq + 1 && a == localKeySeq) return slotKind::nextSend;
    if (c == remoteKeySeq + 1 && localKeySeq == a + 1) return slotKind::nextRecv;
    return std::nullopt;
  }
  std::uint64_t& nonceOf(slotKind k) {
    return k == slotKind::recv       ? recvNonce
           : k == slotKind::nextSend ? nextSendNonce
                                     : nextRecvNonce;
  }
  // The slot's shared key, when the harness can know it.
  std::optional<boxShared> key(slotKind k) const {
    const boxPub& pub = k == slotKind::recv ? current : next;
    const auto& mine = k == slotKind::nextSend ? send : recv;
    if (mine) return ownShared(pub, *mine);
    if (lowOrder(pub)) return ownShared(pub, 0);
    return std::nullopt;
  }

  void advanceOwn() {
    recv = send;
    send = nextOwn;
    nextOwn.reset();
    ++localKeySeq;
  }
  void update(const sessionInit& init) {
    if (seq && *seq >= init.seq) return;
    current = init.current;
    next = init.next;
    seq = init.seq;
    remoteKeySeq = init.keySeq;
    advanceOwn();
    recvNonce = nextSendNonce = nextRecvNonce = 0;
  }

  // One message as the session takes it.
  void recvMessage(std::span<const std::uint8_t> msg) {
    if (msg.size() < kSessionTrafficMinSize || msg[0] != 3) return;
    auto rest = msg.subspan(1);
    const auto c = chopUint(rest), a = chopUint(rest), n = chopUint(rest);
    if (!c || !a || !n) return;
    const auto k = pick(*c, *a);
    if (!k) return;
    std::uint64_t& nonce = nonceOf(*k);
    if (*n <= nonce) return;
    const auto sk = key(*k);
    if (!sk || rest.size() < kBoxOverhead) return;  // a key nobody here knows: it cannot verify
    Bytes plain(rest.size() - kBoxOverhead);
    const auto nb = nonceBytes(*n);
    if (crypto_secretbox_open_detached(plain.data(), rest.data() + kBoxOverhead, rest.data(),
                                       plain.size(), nb.data(), sk->data()) != 0) {
      return;
    }
    if (plain.size() < 32) return;
    nonce = *n;
    if (*k != slotKind::recv && (everyStep || !rotated)) {
      current = next;
      std::copy_n(plain.begin(), 32, next.begin());
      ++remoteKeySeq;
      advanceOwn();
      recvNonce = *n;
      nextSendNonce = nextRecvNonce = 0;
      rotated = true;
    }
    delivered.emplace_back(plain.begin() + 32, plain.end());
    rx += plain.size() - 32;
  }
};

// A traffic message sealed by hand. Without `withNext` the plaintext is the payload alone.
Bytes sealByHand(std::uint64_t c, std::uint64_t a, std::uint64_t n, std::size_t width,
                 const boxShared& key, const boxPub& next, bool withNext,
                 std::span<const std::uint8_t> payload) {
  Bytes msg{3};
  putUint(msg, c, std::max(width, uintSize(c)));
  putUint(msg, a, std::max(width, uintSize(a)));
  putUint(msg, n, std::max(width, uintSize(n)));
  Bytes plain;
  if (withNext) plain.insert(plain.end(), next.begin(), next.end());
  plain.insert(plain.end(), payload.begin(), payload.end());
  const std::size_t at = msg.size();
  msg.resize(at + kBoxOverhead + plain.size());
  const auto nb = nonceBytes(n);
  crypto_secretbox_detached(msg.data() + at + kBoxOverhead, msg.data() + at, plain.data(),
                            plain.size(), nb.data(), key.data());
  return msg;
}

// The session layer's own functions agree with the message built by hand.
void checkRoundTrip(std::span<const std::uint8_t> msg, std::uint64_t c, std::uint64_t a,
                    std::uint64_t n, bool plainForm, const boxShared& key, const boxPub& next,
                    bool withNext, std::span<const std::uint8_t> payload) {
  const auto h = parseTraffic(msg);
  if (msg.size() < kSessionTrafficMinSize) {
    FUZZ_CHECK(!h);
    return;
  }
  FUZZ_CHECK(h && h->senderKeySeq == c && h->receiverKeySeq == a && h->nonce == n);
  if (plainForm) {
    FUZZ_CHECK(h->size == 1 + uintSize(c) + uintSize(a) + uintSize(n));
    types::PacketBuffer p = network::allocPacket(payload.size());
    std::copy(payload.begin(), payload.end(), p.data());
    sealTraffic(p, {c, a, n, 0}, next, key);
    FUZZ_CHECK(std::equal(msg.begin(), msg.end(), p.bytes().begin(), p.bytes().end()));
    network::freePacket(std::move(p));
  }
  types::PacketBuffer p = network::allocPacket(msg.size());
  std::copy(msg.begin(), msg.end(), p.data());
  boxPub gotNext{};
  const trafficOpened opened = openTraffic(p, *h, key, gotNext);
  if (withNext) {
    FUZZ_CHECK(opened == trafficOpened::ok);
    FUZZ_CHECK(gotNext == next);
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), p.bytes().begin(), p.bytes().end()));
  } else {
    FUZZ_CHECK(opened == (payload.size() >= 32 ? trafficOpened::ok : trafficOpened::noKey));
  }
  network::freePacket(std::move(p));
}

enum class command : std::uint8_t { raw, sealed, update, deliver };
constexpr std::uint8_t kCommands = 4;

struct run {
  run(reader& in, std::shared_ptr<sessionInfo> s, model& m) : in(in), s(std::move(s)), m(m) {}

  // Delivers the messages so far as one batch. The records are made on the loop, where the
  // session frees them, so that the pools' traffic stays on one thread.
  void flush() {
    if (batch.empty()) return;
    FUZZ_CHECK(s->actor.block([this] {
      network::trafficBatch records;
      for (const Bytes& msg : batch) {
        network::trafficHandle tr = network::allocTraffic();
        tr->source = theBed().peer.pub;
        network::setPacket(tr->payload, msg);
        records.push(std::move(tr));
      }
      s->doRecv(std::move(records));
    }));
    batch.clear();
  }

  void message(std::span<const std::uint8_t> msg) {
    m.recvMessage(msg);
    batch.emplace_back(msg.begin(), msg.end());
  }

  void sealed(std::uint8_t op) {
    bed& b = theBed();
    // The slot to aim at, or counters near the model's.
    const std::uint8_t aim = (op >> 2) & 3;
    std::uint64_t c = m.remoteKeySeq, a = m.localKeySeq - 1;
    std::optional<model::slotKind> k;
    switch (aim) {
      case 0:
        k = model::slotKind::recv;
        break;
      case 1:
        c = m.remoteKeySeq + 1;
        a = m.localKeySeq;
        k = model::slotKind::nextSend;
        break;
      case 2:
        c = m.remoteKeySeq + 1;
        k = model::slotKind::nextRecv;
        break;
      default:
        c = m.remoteKeySeq + static_cast<std::int8_t>(in.byte());
        a = m.localKeySeq + static_cast<std::int8_t>(in.byte());
        k = m.pick(c, a);
        break;
    }
    const std::uint8_t nonceOp = in.byte();
    std::uint64_t n = 0;
    if (nonceOp & 0x80) {
      n = in.u64();
    } else {
      n = (k ? m.nonceOf(*k) : 0) + (nonceOp & 0x7f) - 8;
    }
    const std::uint8_t width = (op >> 4) & 1 ? 10 : 0;  // over-long counters
    const bool withNext = ((op >> 5) & 1) == 0;
    const boxPub& next = b.offers[in.byte() % kKeys];
    std::optional<boxShared> key = k ? m.key(*k) : std::nullopt;
    // With no key to know, one the session does not hold: the message must not open.
    const boxShared sealWith = key.value_or(ownShared(b.offers[0], 0));
    const auto payload = in.bytes(in.byte());
    Bytes msg = sealByHand(c, a, n, width, sealWith, next, withNext, payload);
    checkRoundTrip(msg, c, a, n, width == 0 && withNext, sealWith, next, withNext, payload);
    if ((op >> 6) & 1) {  // one bit changed
      const std::uint8_t at = in.byte(), bit = in.byte();
      msg[at % msg.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    message(msg);
  }

  void update(std::uint8_t op) {
    bed& b = theBed();
    sessionInit init;
    init.current = b.offers[in.byte() % kKeys];
    init.next = b.offers[in.byte() % kKeys];
    init.keySeq = (op >> 2) & 1 ? in.u64() : m.remoteKeySeq + 1;
    init.seq = m.seq.value_or(0) + static_cast<std::int8_t>(in.byte());
    flush();  // as the manager does: what came before goes first
    m.update(init);
    const bool asInit = (op >> 3) & 1;  // an init is answered with an ack
    FUZZ_CHECK(s->actor.block([&] { asInit ? s->handleInit(init) : s->handleAck(init); }));
  }

  reader& in;
  std::shared_ptr<sessionInfo> s;
  model& m;
  std::vector<Bytes> batch;
};

// Everything the connection's readers would get, in order.
std::vector<Bytes> drain(PacketConn& pc, const edPub& peer) {
  std::vector<Bytes> out;
  std::array<network::detail::datagram, 64> into;
  while (true) {
    auto got = pc.ReadBatch(into);
    if (!got) {
      FUZZ_CHECK(got.error().is(types::Error::ErrTimeout));
      break;
    }
    FUZZ_CHECK(*got > 0 && *got <= into.size());
    for (std::size_t i = 0; i < *got; ++i) {
      FUZZ_CHECK(into[i].peer == peer);
      out.emplace_back(into[i].payload.bytes().begin(), into[i].payload.bytes().end());
    }
  }
  for (auto& d : into) network::freePacket(std::move(d.payload));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bed& b = theBed();
  reader in{std::span(data, size)};
  const std::uint8_t flags = in.byte();
  PacketConn& pc = *b.conns[flags & 1];
  model m;
  m.everyStep = (flags & 1) == 0;
  const std::size_t first = in.byte() % kKeys, second = in.byte() % kKeys;
  sessionInit offer;
  offer.current = b.offers[in.byte() % kKeys];
  offer.next = b.offers[in.byte() % kKeys];
  offer.keySeq = in.u64();
  offer.seq = in.u64();
  {
    // Made by the offer, with the harness's pairs as the session's own send and next keys, as a
    // pending handshake's would be; then the offer itself, accepted as an update.
    auto s = std::make_shared<sessionInfo>(pc, b.peer.pub, offer.current, offer.next);
    m.seq.reset();
    m.current = offer.current;
    m.next = offer.next;
    m.send = first;
    m.nextOwn = second;
    m.update(offer);
    FUZZ_CHECK(s->actor.block([&] {
      s->_start();
      s->_adoptOffer(b.own[first], b.own[second]);
      if (flags & 2) {
        s->handleInit(offer);
      } else {
        s->handleAck(offer);
      }
    }));

    run r(in, s, m);
    while (!in.in.empty()) {
      const std::uint8_t op = in.byte();
      switch (static_cast<command>(op % kCommands)) {
        case command::raw: {
          const std::size_t low = in.byte();
          const std::size_t n = low | (std::size_t{in.byte()} << 8);
          r.message(in.bytes(n));
          break;
        }
        case command::sealed:
          r.sealed(op);
          break;
        case command::update:
          r.update(op);
          break;
        case command::deliver:
          r.flush();
          break;
      }
    }
    r.flush();

    const auto counters = s->actor.block([&] {
      return std::array{s->rx(), s->_localKeySeq(), s->_remoteKeySeq()};
    });
    FUZZ_CHECK(counters);
    FUZZ_CHECK((*counters)[0] == m.rx);
    FUZZ_CHECK((*counters)[1] == m.localKeySeq);
    FUZZ_CHECK((*counters)[2] == m.remoteKeySeq);
    // The session handed its payloads to the reader actor before the last block returned.
    FUZZ_CHECK(pc.network.reader.block([] {}));
    FUZZ_CHECK(drain(pc, b.peer.pub) == m.delivered);
  }
  // The router has taken the inits and acks the session sent (it holds the latest packet to a
  // node it has no path to, in place of the one before), and the timers that ended have run.
  FUZZ_CHECK(pc.routing().core().router->actor.block([] {}));
  settle(pc.sessions.actor);
  // Every pool empty on both threads, so that each input frees what it allocated and the fuzzer's
  // leak check finds nothing to scan for.
  FUZZ_CHECK(pc.sessions.actor.block([] { network::trimPools(); }));
  network::trimPools();
  return 0;
}
