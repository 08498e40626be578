// The node core as the IPv6 packet adapter sees it.
#pragma once

#include <algorithm>
#include <vector>

#include "corbel/network/pool.hpp"
#include "src/core/core.hpp"
#include "src/ipv6rwc/node_conn.hpp"

namespace ostrelld::ipv6rwc {

class CoreConn final : public NodeConn, public LoopConn {
 public:
  using outgoing = LoopConn::outgoing;

  explicit CoreConn(core::Core& core) : core_(core) {}

  corbel::types::PublicKey PublicKey() const override { return core_.PublicKey(); }
  corbel::types::Result<readResult> ReadFrom(std::span<std::uint8_t> buffer) override {
    auto got = core_.ReadFrom(buffer);
    if (!got) return std::move(got).error();
    return readResult{got->n, got->from.key()};
  }
  // Each datagram is copied once, from the core's pooled buffer into the caller's.
  corbel::types::Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> buffers,
                                               std::span<readResult> results) override {
    thread_local std::vector<core::Core::datagram> datagrams;
    datagrams.resize(std::min(buffers.size(), results.size()));
    for (;;) {
      auto got = core_.ReadBatch(datagrams);
      if (!got) return std::move(got).error();
      if (const std::size_t n = takeDatagrams(datagrams, *got, buffers, results)) return n;
    }
  }
  void AsyncReadBatch(std::span<const std::span<std::uint8_t>> buffers,
                      std::span<readResult> results, batchDone done) override {
    loopDone_ = std::move(done);
    readOnLoop(buffers, results);
  }
  corbel::types::Result<std::size_t> WriteTo(std::span<const std::uint8_t> datagram,
                                             const corbel::types::PublicKey& to) override {
    return core_.WriteTo(datagram, to);
  }
  // Each datagram is copied once, into a pooled buffer with room for the headers below.
  void WriteBatch(std::span<const outgoing> batch) override {
    (void)core_.WriteBatch(copyDatagrams(batch));
    freeDatagrams();
  }
  void AsyncWriteBatch(corbel::actor::Actor& from, std::span<const outgoing> batch) override {
    (void)core_.asyncWriteBatch(from, copyDatagrams(batch));
    freeDatagrams();
  }
  void SendLookup(const corbel::types::PublicKey& partialKey) override {
    core_.SendLookup(partialKey);
  }
  std::uint64_t MTU() const override { return core_.MTU(); }
  void SetPathNotify(PathNotify hook) override { core_.SetPathNotify(std::move(hook)); }
  corbel::types::Status ClosePacketConn() override { return core_.Close(); }
  void Stop() override { core_.Stop(); }
  LoopConn* OnLoop() override { return this; }
  boost::asio::io_context& io() override { return core_.io(); }

 private:
  // Moves the first `got` datagrams into the caller's buffers, skipping empty ones (they carry
  // nothing for the host), and gives their buffers back to the pool; how many it moved.
  static std::size_t takeDatagrams(std::span<core::Core::datagram> datagrams, std::size_t got,
                                   std::span<const std::span<std::uint8_t>> buffers,
                                   std::span<readResult> results) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < got; ++i) {
      auto& payload = datagrams[i].payload;
      if (payload.size() > 0) {
        const std::size_t length = std::min(payload.size(), buffers[n].size());
        std::copy_n(payload.data(), length, buffers[n].data());
        results[n] = readResult{length, datagrams[i].peer};
        ++n;
      }
      corbel::network::freePacket(std::move(payload));
    }
    return n;
  }
  // The batch in pooled buffers, in the calling thread's scratch list.
  static std::span<core::Core::datagram> copyDatagrams(std::span<const outgoing> batch) {
    auto& datagrams = scratch();
    datagrams.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& bytes = batch[i].datagram;
      datagrams[i].payload = corbel::network::allocPacket(bytes.size());
      std::copy(bytes.begin(), bytes.end(), datagrams[i].payload.data());
      datagrams[i].peer = batch[i].to;
    }
    return datagrams;
  }
  // Each slot now holds an empty buffer the core gave back, or a datagram it did not take (too
  // long for it): both go back to the pool.
  static void freeDatagrams() {
    for (auto& d : scratch()) corbel::network::freePacket(std::move(d.payload));
  }
  static std::vector<core::Core::datagram>& scratch() {
    thread_local std::vector<core::Core::datagram> datagrams;
    return datagrams;
  }

  // Reads again while the core's datagrams are all empty.
  void readOnLoop(std::span<const std::span<std::uint8_t>> buffers, std::span<readResult> results) {
    loopDatagrams_.resize(std::min(buffers.size(), results.size()));
    core_.asyncReadBatch(
        loopDatagrams_, [this, buffers, results](corbel::types::Result<std::size_t> got) {
          if (!got) return finishLoopRead(std::move(got).error());
          if (const std::size_t n = takeDatagrams(loopDatagrams_, *got, buffers, results)) {
            return finishLoopRead(n);
          }
          readOnLoop(buffers, results);
        });
  }
  // The handler leaves its member first: it may start the next read.
  void finishLoopRead(corbel::types::Result<std::size_t> got) {
    batchDone done = std::move(loopDone_);
    done(std::move(got));
  }

  core::Core& core_;
  // The loop's reader's: handed to the core for each of its reads, and the pending read's handler
  // (kept here, so that the core's handler stays small enough to allocate nothing).
  std::vector<core::Core::datagram> loopDatagrams_;
  batchDone loopDone_;
};

}  // namespace ostrelld::ipv6rwc
