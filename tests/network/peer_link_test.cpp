// Peer links seen from the wire: one real node linked over an in-memory pipe to a neighbour that
// the test drives by hand, frame by frame.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corbel/network/peers.hpp"
#include "fake_neighbour.hpp"
#include "hex.hpp"
#include "tests/actor/wait.hpp"
#include "tools/mesh/mesh.hpp"

namespace corbel::network::test {
namespace {

using namespace std::chrono_literals;
using actor::testing::eventually;
using types::Error;

// Gives the bare body that encode appends to an empty buffer, with neither length nor type byte.
// The truncation cases below cut its last byte and frame the rest with rawFrame.
template <typename M>
Bytes encoded(const M& message) {
  Bytes out;
  message.encode(out);
  return out;
}

// --- keep-alives and the read time-out -----------------------------------------------------------

TEST(PeerLink, SilentNeighbourIsDroppedAfterPeerTimeout) {
  linkBed bed({WithTimeScale(15)});
  // Taken before the link exists, so the measured span covers all of the link's life. A clock
  // started after connect could miss part of the time-out and make the lower bound at the end
  // fail.
  const auto start = std::chrono::steady_clock::now();
  auto& fake = bed.connect(newKey());

  // The two opening frames are read in a fixed order, request first and bloom filter second, and
  // neither is answered. From here on the fake stays silent.
  auto first = fake.read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(isType(*first, wirePacketType::typeSigReq));
  auto second = fake.read();
  ASSERT_TRUE(second);
  EXPECT_TRUE(isType(*second, wirePacketType::typeBloom));

  // The end is asserted before the status is taken, so a link that stays up fails here and not in
  // get().
  ASSERT_TRUE(fake.ended());
  const Status st = fake.link.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), std::errc::timed_out) << st.error().message();
  // Just a lower bound: an early drop fails the test, while a late one on a slow machine does not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, bed.settings().peerTimeout);
  // A neighbour that never spoke is never sent a keep-alive.
  for (const Bytes& frame : fake.drain()) {
    EXPECT_FALSE(isType(frame, wirePacketType::typeKeepAlive));
  }
}

TEST(PeerLink, SignedMessageIsAnsweredAndKeepAlivesAreNot) {
  constexpr auto kKeepAlive = 40ms;
  constexpr auto kTimeout = 500ms;
  linkBed bed({linkTimers(kKeepAlive, kTimeout, 10ms)});
  auto& fake = bed.connect(newKey());
  // The node's first words: a request and a bloom filter at once, its own info at the next pass.
  ASSERT_TRUE(fake.readType(wirePacketType::typeAnnounce));

  const auto sent = std::chrono::steady_clock::now();  // before: the node may answer first
  fake.write(frameOf(wirePacketType::typeAnnounce, rootAnnounce(fake.key)));
  // The opening frames were consumed by readType, so the next frame is the node's reaction to the
  // signed announcement.
  auto answer = fake.read();
  ASSERT_TRUE(answer) << answer.error().message();
  // The read frame comes without its length, so a keep-alive is the single type byte 01. On the
  // wire it is 01 01, length then type, as written further down.
  EXPECT_EQ(*answer, fromHex("01")) << "nothing else to say: a keep-alive";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kKeepAlive);

  // Its own keep-alive armed no read deadline: the link outlives a silence longer than kTimeout.
  auto quiet = fake.read(kTimeout * 3 / 2);
  // Here a failed read is the wanted result. The wait was 750 ms, 500 * 3 / 2, and isTimeout then
  // tells plain silence from a link that closed. The cast to int prints the type as a number, not
  // as a character.
  ASSERT_FALSE(quiet) << "unexpected frame of type " << int((*quiet)[0]);
  EXPECT_TRUE(isTimeout(quiet.error())) << quiet.error().message();
  EXPECT_FALSE(fake.ended(0s));

  // Keep-alives are not answered, not even by a keep-alive.
  fake.write(cat({fromHex("01 01"), fromHex("01 01"), fromHex("01 01")}));
  // Waits 200 ms, five times the keep-alive delay, so a reply sent on the usual 40 ms schedule
  // would show up in time.
  auto unanswered = fake.read(kKeepAlive * 5);
  ASSERT_FALSE(unanswered) << "unexpected frame of type " << int((*unanswered)[0]);
  EXPECT_TRUE(isTimeout(unanswered.error())) << unanswered.error().message();
  EXPECT_FALSE(fake.ended(0s));
}

TEST(PeerLink, BusyNodeDoesNotTimeOutANeighbourWhoseWordsWaitForIt) {
  constexpr auto kTimeout = 300ms;
  linkBed bed({linkTimers(100ms, kTimeout, 10s)});
  auto& fake = bed.connect(newKey());
  // Until this request has been read, the node may not yet be expecting anything, and stalling it
  // would prove nothing about the read time-out.
  ASSERT_TRUE(fake.readType(wirePacketType::typeSigReq));  // the node now waits for an answer

  // The link's actor is stuck for longer than the time-out: the neighbour's answer arrives, but
  // the reader can hand it over only once the actor is free again.
  auto& table = *bed.node().core().peers;
  // The links are fetched on the table's own actor, and block waits for the result. One neighbour
  // is connected, so front() below is its link.
  const auto links = table.actor.block([&table] { return table._links(); }).value();
  ASSERT_EQ(links.size(), 1u);
  constexpr auto kStall = 3 * kTimeout;
  // act queues the sleep and returns, so the test goes on to write the answer while the link's
  // actor is held for 900 ms, three times the 300 ms time-out.
  links.front()->actor.act([kStall] { std::this_thread::sleep_for(kStall); });
  fake.write(frameOf(wirePacketType::typeAnnounce, rootAnnounce(fake.key)));

  // Sleeps 1000 ms in all: the 900 ms stall plus 100 ms for the waiting answer to be handed over.
  // Checking earlier could look at the link before the overdue time-out had its chance to fire.
  std::this_thread::sleep_for(kStall + kTimeout / 3);
  EXPECT_FALSE(fake.ended(0s)) << "our own backlog was taken for the neighbour's silence";
}

// Differs from the test above in what is stuck: there one actor was held while the loop kept
// running, here the loop's threads are held, so neither reads nor timers get served.
TEST(PeerLink, LoopThatFellBehindDoesNotTimeOutANeighbourWhoseWordsWaitForIt) {
  constexpr auto kTimeout = 300ms;
  linkBed bed({linkTimers(100ms, kTimeout, 10s)});
  auto& fake = bed.connect(newKey());
  ASSERT_TRUE(fake.readType(wirePacketType::typeSigReq));  // the node now waits for an answer

  // Every loop thread is held for longer than the time-out, and the neighbour's answer is written
  // meanwhile: once the loop is free, the answer and the overdue check are due at once.
  constexpr auto kStall = 3 * kTimeout;
  std::atomic<int> held{0};
  // One sleeping handler per loop thread, two in all. If the bed's loop ran on more threads, a
  // free one could read the answer at once and the lag would no longer be tested, so this count
  // and the one awaited below must match it.
  for (int i = 0; i < 2; ++i) {
    asio::post(bed.loop().io(), [&held, kStall] {
      ++held;
      std::this_thread::sleep_for(kStall);
    });
  }
  // Both sleeps must have begun before the answer is written; otherwise the loop could read it
  // while still free.
  ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
  // The write gets its own thread, so that if it has to wait for the held loop, the timed sleep
  // below still starts now.
  std::thread answer(
      [&] { fake.write(frameOf(wirePacketType::typeAnnounce, rootAnnounce(fake.key))); });

  std::this_thread::sleep_for(kStall + kTimeout / 3);
  // Joined before the check, so the answer has certainly been written; a std::thread destroyed
  // while still joinable would also end the program.
  answer.join();
  EXPECT_FALSE(fake.ended(0s)) << "the loop's own lag was taken for the neighbour's silence";
}

TEST(PeerLinkMesh, IdleLinkedNodesExchangeNothing) {
  // Keep-alives every 50 ms; the read time-out is left a wider margin than the time scale gives
  // it, yet stays shorter than the quiet window below, which an armed deadline would cut short.
  constexpr auto kTimeout = 400ms;
  ostrelld::mesh::mesh m(
      2, {.threads = 2, .time_scale = 20, .seed = 3, .extra = {[kTimeout](config& c) {
                                                       c.peerTimeout = kTimeout;
                                                     }}});
  m.link(0, 1);
  ASSERT_TRUE(m.wait_for_agreement(kLimit));
  const auto period = m.maintenance_period();

  // Settle: the last blooms, announcements and keep-alives of the convergence go out.
  std::uint64_t frames = m.counters().frames;
  const auto settleBy = std::chrono::steady_clock::now() + kLimit;
  // Leaves the loop once the frame count has stood still for three maintenance periods, sampled
  // four times a period. A new frame restarts the stretch, and settleBy keeps a mesh that goes on
  // talking from looping forever.
  for (auto stableSince = std::chrono::steady_clock::now();;) {
    std::this_thread::sleep_for(period / 4);
    const auto now = std::chrono::steady_clock::now();
    if (m.counters().frames != frames) {
      frames = m.counters().frames;
      stableSince = now;
    } else if (now - stableSince >= 3 * period) {
      break;
    }
    ASSERT_LT(now, settleBy) << "the links never went quiet";
  }

  // Well below routerRefresh, which reissues the root's info.
  const auto window = 10 * period;
  // Guards the premise of the test: in a window of 400 ms or less, an armed read deadline might
  // not fire, and the test would pass without proving anything.
  ASSERT_GT(window, kTimeout);
  ASSERT_LT(window * 4, m.node(0).core().config.routerRefresh);
  const auto windowEnd = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < windowEnd) {
    std::this_thread::sleep_for(period / 2);
    // Compared at each sample and not just at the end, so the test stops at the first stray frame.
    ASSERT_EQ(m.counters().frames, frames);
  }
  // The single link counts twice, once for its end on either node.
  EXPECT_EQ(m.running_links(), 2u) << "quiet links must not time out";
}

// --- malformed input -----------------------------------------------------------------------------

TEST(PeerLink, MalformedInputEndsLinkWithItsError) {
  // One node serves all the cases in turn, so it must also survive each bad neighbour and accept
  // the next.
  linkBed bed;
  const std::uint64_t max = bed.settings().peerMaxMessageSize;
  // Writes a length and nothing behind it. The node has to refuse an excessive length on sight,
  // since a node that waited for the body would not report ErrOversizedMessage.
  auto lengthOnly = [](std::uint64_t length) {
    Bytes out;
    wireAppendUint(out, length);
    return out;
  };
  // The type byte counts towards the frame's length, hence size - 1 filler bytes: dummy(3000)
  // carries 2999 of them. A size of 0 would wrap around, so pass at least 1.
  auto dummy = [](std::size_t size) { return rawFrame(0, Bytes(size - 1, 0xee)); };
  // Length 0, without even a type byte. Besides being a case of its own, it serves as an end
  // marker: ErrEmptyMessage after other frames shows that the node got through them.
  const Bytes empty = fromHex("00");
  const Bytes sigReq = frameOf(wirePacketType::typeSigReq, routerSigReq{1, 1});

  struct malformed {
    std::string name;
    // A function and not ready bytes, because signed messages depend on the neighbour's key, which
    // is made afresh for each case.
    std::function<Bytes(const keyPair& fake)> input;
    std::optional<Error> error;  // nothing: any failure will do
  };
  // Lengths are varints with seven bits per byte, lowest first. Nine ff bytes supply 63 bits and a
  // final 01 the 64th, giving the largest 64-bit value; a final 02 would need a 65th bit. 80 80 00
  // spells 0 in three bytes. In the truncated request, the last byte 80 announces another byte
  // that does not come.
  const std::vector<malformed> cases = {
      {"empty frame", [&](const keyPair&) { return empty; }, Error::ErrEmptyMessage},
      {"unknown type", [](const keyPair&) { return fromHex("01 0a"); },
       Error::ErrUnrecognizedMessage},
      {"highest type byte", [](const keyPair&) { return fromHex("01 ff"); },
       Error::ErrUnrecognizedMessage},
      {"length above the maximum", [&](const keyPair&) { return lengthOnly(max + 1); },
       Error::ErrOversizedMessage},
      {"largest 64-bit length", [](const keyPair&) { return fromHex("ffffffffffffffffff01"); },
       Error::ErrOversizedMessage},
      {"length overflowing 64 bits", [](const keyPair&) { return fromHex("ffffffffffffffffff02"); },
       std::nullopt},
      {"over-long encoding of length 0", [](const keyPair&) { return fromHex("80 80 00"); },
       Error::ErrEmptyMessage},
      // Frames that are fine must not end the link: the empty frame behind them does.
      {"dummy frame of the largest length",
       [&](const keyPair&) {
         // Exactly max must pass, while max + 1 above is refused; together they pin the limit.
         return cat({dummy(max), empty});
       },
       Error::ErrEmptyMessage},
      {"dummy frames across the read buffer",
       [&](const keyPair&) {
         // These lengths take two bytes each, so the frames end at offsets 3002, 6004 and 11006,
         // and the empty frame is found only if the reader keeps its place across all of them.
         return cat({dummy(3000), dummy(3000), dummy(5000), empty});
       },
       Error::ErrEmptyMessage},
      {"signature request",
       [&](const keyPair&) {
         return cat({sigReq, empty});
       },
       Error::ErrEmptyMessage},
      {"truncated signature request", [](const keyPair&) { return rawFrame(2, fromHex("01 80")); },
       Error::ErrDecode},
      {"signature request with trailing bytes",
       [](const keyPair&) { return rawFrame(2, fromHex("01 01 00")); }, Error::ErrDecode},
      {"signature response",
       [&](const keyPair& k) {
         return cat({frameOf(wirePacketType::typeSigRes, signedResponse(k, bed.key(), 1)), empty});
       },
       Error::ErrEmptyMessage},
      {"signature response with a bad signature",
       [&](const keyPair& k) {
         auto res = signedResponse(k, bed.key(), 1);
         // One flipped bit leaves the size intact, so the body still decodes and the refusal has
         // to come from the signature check: ErrBadMessage, not ErrDecode.
         res.psig[5] ^= 1;
         return frameOf(wirePacketType::typeSigRes, res);
       },
       Error::ErrBadMessage},
      {"signature response for another node",
       [&](const keyPair& k) {
         // The signature is genuine but covers another node's key, so it fails when checked
         // against the receiver's own.
         return frameOf(wirePacketType::typeSigRes, signedResponse(k, newKey().pub, 1));
       },
       Error::ErrBadMessage},
      {"signature response with port 0",
       [&](const keyPair& k) {
         // Signed with port 0 in place, so the signature holds and the port rule alone is left to
         // refuse it.
         return frameOf(wirePacketType::typeSigRes, signedResponse(k, bed.key(), 0));
       },
       Error::ErrBadMessage},
      {"truncated signature response",
       [&](const keyPair& k) {
         Bytes body = encoded(signedResponse(k, bed.key(), 1));
         // The signature is the last field, so dropping a byte leaves it one short.
         body.pop_back();
         return rawFrame(3, body);
       },
       Error::ErrDecode},
      {"root announcement",
       [&](const keyPair& k) {
         return cat({frameOf(wirePacketType::typeAnnounce, rootAnnounce(k)), empty});
       },
       Error::ErrEmptyMessage},
      {"announcement with a bad signature",
       [](const keyPair& k) {
         auto ann = rootAnnounce(k);
         ann.sig[0] ^= 0x80;
         return frameOf(wirePacketType::typeAnnounce, ann);
       },
       Error::ErrBadMessage},
      {"announcement with a bad parent signature",
       [](const keyPair& k) {
         const keyPair parent = newKey();
         routerAnnounce ann;
         // Assigns the inherited request part alone; port, keys and signatures are set separately.
         static_cast<routerSigReq&>(ann) = {2, 7};
         ann.port = 3;
         ann.key = k.pub;
         ann.parent = parent.pub;
         // Signed after the port is set, because bytesForSig includes the port; setting it later
         // would spoil this signature as well, and the case would no longer isolate the parent's.
         ann.sig = sign(k.priv, ann.bytesForSig(k.pub, parent.pub).view());
         ann.psig = sign(k.priv, ann.bytesForSig(k.pub, parent.pub).view());  // not the parent's
         return frameOf(wirePacketType::typeAnnounce, ann);
       },
       Error::ErrBadMessage},
      {"announcement of a non-root with port 0",
       [](const keyPair& k) {
         // Both signatures are genuine and the port is left unset, so the refusal can come only
         // from the rule that port 0 belongs to a node that is its own parent.
         const keyPair parent = newKey();
         routerAnnounce ann;
         static_cast<routerSigReq&>(ann) = {2, 7};
         ann.key = k.pub;
         ann.parent = parent.pub;
         ann.sig = sign(k.priv, ann.bytesForSig(k.pub, parent.pub).view());
         ann.psig = sign(parent.priv, ann.bytesForSig(k.pub, parent.pub).view());
         return frameOf(wirePacketType::typeAnnounce, ann);
       },
       Error::ErrBadMessage},
      {"truncated announcement",
       [](const keyPair& k) {
         Bytes body = encoded(rootAnnounce(k));
         body.pop_back();
         return rawFrame(4, body);
       },
       Error::ErrDecode},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = bed.connect(newKey());
    fake.write(c.input(fake.key));
    ASSERT_TRUE(fake.ended());
    const Status st = fake.link.get();
    ASSERT_FALSE(st);
    // The overflowing length names no error, so for that case any failure status passes.
    if (c.error) {
      EXPECT_TRUE(st.is(*c.error)) << st.error().message();
    }
    (void)fake.drain();  // and the node closed its end
  }
  auto& peers = *bed.node().core().peers;
  // Counted on the table's actor. Zero shows that the failed links were also taken out of the
  // table, not just ended.
  EXPECT_EQ(peers.actor.block([&peers] { return peers._linkCount(); }), 0u);
}

// --- ports ---------------------------------------------------------------------------------------

TEST(PeerLink, PortsAreSharedPerKeyAndReused) {
  // The fakes here are mostly silent while others connect, so a long time-out keeps links from
  // dropping on their own and freeing ports behind the test's back.
  linkBed bed({[](config& c) { c.peerTimeout = std::chrono::minutes(1); }});
  const keyPair a = newKey(), b = newKey();

  auto& a1 = bed.connect(a);
  EXPECT_EQ(a1.askPort(bed.key()), 1u) << "the smallest free port";
  auto& b1 = bed.connect(b);
  EXPECT_EQ(b1.askPort(bed.key()), 2u);
  auto& a2 = bed.connect(a);
  EXPECT_EQ(a2.askPort(bed.key()), 1u) << "a second link to a key shares its port";

  // Waits until the node's side has finished before the next neighbour connects; otherwise the
  // port might still be taken when it is asked for.
  auto close = [](fakeNeighbour& f) {
    f.stream->close();
    ASSERT_TRUE(f.ended());
    (void)f.link.get();
  };
  close(a1);
  auto& c1 = bed.connect(newKey());
  // Key a still holds port 1 through a2 and b holds 2, which leaves 3.
  EXPECT_EQ(c1.askPort(bed.key()), 3u) << "the key still has a link: its port stays taken";

  close(a2);
  auto& d1 = bed.connect(newKey());
  EXPECT_EQ(d1.askPort(bed.key()), 1u) << "the key's last link went: its port is free again";
  close(b1);
  auto& e1 = bed.connect(a);
  // Ports 1 and 3 are taken by d1 and c1, and b1 has just given up 2. Key a had port 1 before, but
  // a key without links keeps no claim to its old port.
  EXPECT_EQ(e1.askPort(bed.key()), 2u) << "a returning key takes the smallest free port";
  auto& f1 = bed.connect(newKey());
  EXPECT_EQ(f1.askPort(bed.key()), 4u);
}

// --- hand-over errors and closing ----------------------------------------------------------------

TEST(PeerLink, HandOverRefusesBadKeys) {
  linkBed bed;
  auto& node = bed.node();
  const std::string hex = types::to_hex(bed.key());
  Bytes own(bed.key().begin(), bed.key().end());
  Bytes shortKey = own;
  shortKey.pop_back();
  Bytes longKey = own;
  longKey.push_back(0);

  // Messages are compared whole, so the own-key case also fixes the detail text. Of the 32-byte
  // encodings, 01 followed by zeros is the Ed25519 identity point, and 31 bytes ff with a final 7f
  // encode 2^255 - 1, which is not below the field prime 2^255 - 19.
  const struct {
    std::string name;
    Bytes key;
    std::string message;
  } cases[] = {
      {"own key", own, "ErrBadKey: Expected " + hex + ", Found " + hex},
      {"31 bytes", shortKey, "ErrBadKey"},
      {"33 bytes", longKey, "ErrBadKey"},
      {"small-order point", fromHex("01" + std::string(62, '0')), "ErrBadKey"},
      {"not canonical", fromHex(std::string(62, 'f') + "7f"), "ErrBadKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipe for each case, because a refused connection is closed and cannot be offered
    // again.
    auto [ours, theirs] = actor::make_pipe(bed.loop().io());
    const Status st = node.HandleConn(c.key, ours, 0);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.is(Error::ErrBadKey));
    EXPECT_EQ(st.error().message(), c.message);
    fakeNeighbour remote(bed.loop().io(), newKey(), theirs);
    EXPECT_TRUE(remote.drain().empty()) << "the refused connection is closed and left unused";
  }
}

TEST(PeerLink, CloseEndsLinksAndRefusesNewOnes) {
  linkBed bed;
  auto& node = bed.node();
  auto& fake = bed.connect(newKey());
  // Waiting for the bloom filter makes sure the link is running, so Close has a live link to end.
  ASSERT_TRUE(fake.readType(wirePacketType::typeBloom));

  ASSERT_TRUE(node.Close());
  EXPECT_TRUE(fake.ended()) << "closing the node ends its links";
  (void)fake.drain();

  auto [ours, theirs] = actor::make_pipe(bed.loop().io());
  const keyPair other = newKey();
  const Status late = node.HandleConn(other.pub, ours, 0);
  // The ternary keeps a failing check from asking an ok status for its error.
  EXPECT_TRUE(late.is(Error::ErrClosed)) << (late ? "ok" : late.error().message());
  fakeNeighbour remote(bed.loop().io(), other, theirs);
  EXPECT_TRUE(remote.drain().empty());

  // Closing twice is reported as ErrClosed, not quietly accepted.
  const Status again = node.Close();
  EXPECT_TRUE(again.is(Error::ErrClosed));
}

}  // namespace
}  // namespace corbel::network::test
