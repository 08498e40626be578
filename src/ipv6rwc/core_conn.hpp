// The node core as the IPv6 packet adapter sees it.
#pragma once

#include <algorithm>
#include <vector>

#include "corbel/network/pool.hpp"
#include "src/core/core.hpp"
#include "src/ipv6rwc/node_conn.hpp"

namespace ostrelld::ipv6rwc {

class CoreConn final : public NodeConn {
 public:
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
      std::size_t n = 0;
      for (std::size_t i = 0; i < *got; ++i) {
        auto& payload = datagrams[i].payload;
        // Empty datagrams carry nothing for the host.
        if (payload.size() > 0) {
          const std::size_t length = std::min(payload.size(), buffers[n].size());
          std::copy_n(payload.data(), length, buffers[n].data());
          results[n] = readResult{length, datagrams[i].peer};
          ++n;
        }
        corbel::network::freePacket(std::move(payload));
      }
      if (n > 0) return n;
    }
  }
  corbel::types::Result<std::size_t> WriteTo(std::span<const std::uint8_t> datagram,
                                             const corbel::types::PublicKey& to) override {
    return core_.WriteTo(datagram, to);
  }
  // Each datagram is copied once, into a pooled buffer with room for the headers below.
  void WriteBatch(std::span<const outgoing> batch) override {
    thread_local std::vector<core::Core::datagram> datagrams;
    datagrams.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& bytes = batch[i].datagram;
      datagrams[i].payload = corbel::network::allocPacket(bytes.size());
      std::copy(bytes.begin(), bytes.end(), datagrams[i].payload.data());
      datagrams[i].peer = batch[i].to;
    }
    (void)core_.WriteBatch(datagrams);
    // Each slot now holds an empty buffer the core gave back, or a datagram it did not take (too
    // long for it): both go back to the pool.
    for (auto& d : datagrams) corbel::network::freePacket(std::move(d.payload));
  }
  void SendLookup(const corbel::types::PublicKey& partialKey) override {
    core_.SendLookup(partialKey);
  }
  std::uint64_t MTU() const override { return core_.MTU(); }
  void SetPathNotify(PathNotify hook) override { core_.SetPathNotify(std::move(hook)); }
  corbel::types::Status ClosePacketConn() override { return core_.Close(); }
  void Stop() override { core_.Stop(); }

 private:
  core::Core& core_;
};

}  // namespace ostrelld::ipv6rwc
