// A real routing node linked over in-memory pipes to neighbours that a test drives by hand, frame
// by frame: the test reads what the node writes and writes whatever it likes, well-formed or not.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "corbel/actor/loop.hpp"
#include "corbel/actor/pipe.hpp"
#include "corbel/network/packet_conn.hpp"
#include "corbel/network/router_messages.hpp"
#include "corbel/network/wire.hpp"

namespace corbel::network::test {

namespace asio = boost::asio;
using types::Bytes;
using types::Result;
using types::Status;

// For things that do happen: generous, so that sanitised builds on busy machines pass too.
inline constexpr std::chrono::seconds kLimit{10};

struct keyPair {
  PublicKey pub;
  PrivateKey priv;
};

inline keyPair newKey() {
  if (sodium_init() < 0) std::abort();
  keyPair k;
  crypto_sign_keypair(k.pub.data(), k.priv.data());
  return k;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename M>
Bytes frameOf(wirePacketType type, const M& message) {
  Bytes out;
  wireAppendFrame(out, type, message);
  return out;
}

// A frame of any type byte with a raw body.
inline Bytes rawFrame(std::uint8_t type, const Bytes& body) {
  Bytes out;
  wireAppendUint(out, body.size() + 1);
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline bool isType(const Bytes& frame, wirePacketType t) {
  return !frame.empty() && frame[0] == static_cast<std::uint8_t>(t);
}

// The message in a received frame (type byte and body), or nothing if the body does not decode.
template <typename M>
std::optional<M> decodeFrame(const Bytes& frame) {
  M m;
  if (frame.empty() || !m.decode(std::span(frame).subspan(1))) return std::nullopt;
  return m;
}

// `from`'s answer to `req` from `node`, signed by `from` as parent.
inline routerSigRes signedResponse(const keyPair& from, const PublicKey& node, peerPort port,
                                   const routerSigReq& req = {3, 99}) {
  routerSigRes res{req, port, {}};
  res.psig = sign(from.priv, res.bytesForSig(node, from.pub).view());
  return res;
}

// `k` announcing itself as a root.
inline routerAnnounce rootAnnounce(const keyPair& k) {
  routerAnnounce ann;
  static_cast<routerSigReq&>(ann) = {1, 1234};
  ann.key = ann.parent = k.pub;
  ann.psig = sign(k.priv, ann.bytesForSig(k.pub, k.pub).view());
  ann.sig = ann.psig;
  return ann;
}

// `k` announcing itself as the child of `parent`, from the parent's signed answer `res`.
inline routerAnnounce childAnnounce(const keyPair& k, const PublicKey& parent,
                                    const routerSigRes& res) {
  routerAnnounce ann;
  static_cast<routerSigRes&>(ann) = res;
  ann.key = k.pub;
  ann.parent = parent;
  ann.sig = sign(k.priv, res.bytesForSig(k.pub, parent).view());
  return ann;
}

inline bool isTimeout(const types::Failure& f) {
  return f.code() == std::errc::timed_out;
}

// The far end of one link: the test reads and writes its frames; `link` ends with the node's side.
class fakeNeighbour {
 public:
  fakeNeighbour(asio::io_context& io, keyPair key, std::shared_ptr<actor::Stream> stream)
      : key(std::move(key)), stream(std::move(stream)), io_(io) {}

  const keyPair key;
  const std::shared_ptr<actor::Stream> stream;
  std::future<Status> link;

  void write(Bytes bytes) {
    // The stream's one deadline is the last read's limit; a passed one would fail this write.
    ASSERT_TRUE(stream->set_deadline(std::nullopt));
    auto written = asio::co_spawn(
        io_,
        [s = stream, bytes = std::move(bytes)]() -> asio::awaitable<Status> {
          auto writing = s->write_all(bytes);
          co_return co_await std::move(writing);
        },
        asio::use_future);
    ASSERT_TRUE(written.get());
  }

  template <typename M>
  void send(wirePacketType type, const M& message) {
    write(frameOf(type, message));
  }

  // The next frame (type byte and body), or the read's failure: a time-out after `limit`, or the
  // end of the stream once the node has closed its end.
  Result<Bytes> read(std::chrono::nanoseconds limit = kLimit) {
    auto reading = asio::co_spawn(
        io_,
        [this, limit]() -> asio::awaitable<std::optional<Result<Bytes>>> {
          auto armed = stream->set_deadline(std::chrono::steady_clock::now() + limit);
          if (!armed) co_return Result<Bytes>(armed.error());
          std::array<std::uint8_t, 4096> buf;
          for (;;) {
            if (auto frame = takeFrame()) co_return Result<Bytes>(std::move(*frame));
            auto some = stream->read_some(buf);
            auto n = co_await std::move(some);
            if (!n) co_return Result<Bytes>(std::move(n).error());
            pending_.insert(pending_.end(), buf.begin(), buf.begin() + *n);
          }
        },
        asio::use_future);
    return *reading.get();
  }

  // Reads until a frame of type `t`, skipping others; a failure if none comes.
  Result<Bytes> readType(wirePacketType t, std::chrono::nanoseconds limit = kLimit) {
    for (;;) {
      auto frame = read(limit);
      if (!frame || isType(*frame, t)) return frame;
    }
  }

  // Everything the node wrote before it closed the link; fails the test on a time-out.
  std::vector<Bytes> drain() {
    std::vector<Bytes> frames;
    for (;;) {
      auto frame = read();
      if (!frame) {
        EXPECT_FALSE(isTimeout(frame.error())) << "the node did not close its end";
        return frames;
      }
      frames.push_back(std::move(*frame));
    }
  }

  bool ended(std::chrono::nanoseconds limit = kLimit) {
    return link.wait_for(limit) == std::future_status::ready;
  }

  // Asks the node to sign as this neighbour's parent; its answer, checked, or nothing.
  std::optional<routerSigRes> askSignature(const PublicKey& node) {
    const routerSigReq req{42, ++nonce_};
    send(wirePacketType::typeSigReq, req);
    for (;;) {
      auto frame = readType(wirePacketType::typeSigRes);
      if (!frame) {
        ADD_FAILURE() << "no signature response: " << frame.error().message();
        return std::nullopt;
      }
      auto res = decodeFrame<routerSigRes>(*frame);
      if (!res) {
        ADD_FAILURE() << "undecodable signature response";
        return std::nullopt;
      }
      if (res->seq != req.seq || res->nonce != req.nonce) continue;
      EXPECT_TRUE(res->check(key.pub, node)) << "the response must be signed by the node";
      return res;
    }
  }

  // The port the node knows this neighbour by.
  peerPort askPort(const PublicKey& node) {
    auto res = askSignature(node);
    return res ? res->port : 0;
  }

 private:
  std::optional<Bytes> takeFrame() {
    std::span<const std::uint8_t> rest(pending_);
    std::uint64_t length = 0;
    if (!wireChopUint(length, rest) || rest.size() < length) return std::nullopt;
    const std::size_t start = pending_.size() - rest.size();
    Bytes frame(pending_.begin() + start, pending_.begin() + start + length);
    pending_.erase(pending_.begin(), pending_.begin() + start + length);
    return frame;
  }

  asio::io_context& io_;
  Bytes pending_;
  std::uint64_t nonce_ = 0;
};

// Sets the link timers and the router's maintenance period directly.
inline Option linkTimers(Duration keepAlive, Duration timeout, Duration maintenance) {
  return [=](config& c) {
    c.peerKeepAliveDelay = keepAlive;
    c.peerTimeout = timeout;
    c.maintenancePeriod = maintenance;
  };
}

// One node on its own loop, and the fake neighbours linked to it. Closing it ends every link.
class linkBed {
 public:
  explicit linkBed(std::vector<Option> options = {}, keyPair key = newKey()) : key_(key) {
    auto conn = PacketConn::NewPacketConn(loop_.io(), key_.priv, options);
    if (!conn) std::abort();  // generated keys are valid
    node_ = std::move(conn).value();
  }

  ~linkBed() {
    if (!node_->IsClosed()) (void)node_->Close();
    for (auto& f : fakes_) {
      if (f->link.valid()) {
        EXPECT_TRUE(f->ended()) << "a link outlived the closed node";
      }
      f->stream->close();
    }
    fakes_.clear();
    loop_.stop();
  }

  linkBed(const linkBed&) = delete;
  linkBed& operator=(const linkBed&) = delete;

  PacketConn& node() { return *node_; }
  const PublicKey& key() const { return key_.pub; }
  const config& settings() { return node_->core().config; }
  actor::Loop& loop() { return loop_; }

  // Hands one end of a new pipe to the node as a link to `key`; the test keeps the other end.
  fakeNeighbour& connect(const keyPair& key) {
    auto [ours, theirs] = actor::make_pipe(loop_.io());
    auto fake = std::make_unique<fakeNeighbour>(loop_.io(), key, theirs);
    fake->link = asio::co_spawn(
        asio::make_strand(loop_.io()),
        [node = node_, k = key.pub, s = ours]() -> asio::awaitable<Status> {
          auto running = node->asyncHandleConn(k, s, 0);
          co_return co_await std::move(running);
        },
        asio::use_future);
    fakes_.push_back(std::move(fake));
    return *fakes_.back();
  }

 private:
  actor::Loop loop_{2};
  keyPair key_;
  std::shared_ptr<PacketConn> node_;
  std::vector<std::unique_ptr<fakeNeighbour>> fakes_;
};

}  // namespace corbel::network::test
