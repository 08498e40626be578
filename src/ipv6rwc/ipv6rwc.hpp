// The IPv6 packet adapter: a stream of IPv6 packets for the TUN adapter over the node core's
// key-addressed datagrams. Packets from the host go to the node whose key owns the destination
// address (looked up when unknown); packets from the overlay reach the host only when addressed
// to this node and sent from the address of the sending key. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "corbel/types/error.hpp"
#include "src/address/address.hpp"
#include "src/ipv6rwc/config.hpp"
#include "src/ipv6rwc/node_conn.hpp"

namespace ostrelld::ipv6rwc {

class keyStore;

class ReadWriteCloser {
 public:
  // Installs the core's path-notify hook. The hook holds the adapter's state, so the core may
  // call it after the adapter is gone; `core` must outlive every other call.
  explicit ReadWriteCloser(NodeConn& core, Config config = {});
  ~ReadWriteCloser();
  ReadWriteCloser(const ReadWriteCloser&) = delete;
  ReadWriteCloser& operator=(const ReadWriteCloser&) = delete;

  // This node's overlay address.
  const address::Address& Address() const;
  // Checks and sends one packet from the host; the count is the whole packet. Delivery is not
  // reported.
  corbel::types::Result<std::size_t> Write(std::span<const std::uint8_t> packet);
  // Checks and sends many packets, those to known keys in one hand-over to the core; `refused`
  // hears why each refused one was.
  void WriteBatch(std::span<const std::span<const std::uint8_t>> packets,
                  const std::function<void(const corbel::types::Failure&)>& refused);
  // For a caller on the core's loop, where the core offers one (Loop() not null): the same forms
  // without waiting. A batch goes from a closure of the actor `from`, which pauses while the core
  // is behind; a read calls `done` on the loop, one read at a time.
  boost::asio::io_context* Loop() const;
  void AsyncWriteBatch(corbel::actor::Actor& from,
                       std::span<const std::span<const std::uint8_t>> packets,
                       const std::function<void(const corbel::types::Failure&)>& refused);
  void AsyncReadBatch(std::span<std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                      LoopConn::batchDone done);
  // Blocks for the next packet for the host, cut to `buffer`. Fails only as the core's read does.
  corbel::types::Result<std::size_t> Read(std::span<std::uint8_t> buffer);
  // Blocks for the next packets for the host, at least one and at most one per buffer, each cut
  // to its buffer. The first n buffers hold them, reordered as needed; sizes[i] is the length of
  // the packet in buffers[i].
  corbel::types::Result<std::size_t> ReadBatch(std::span<std::span<std::uint8_t>> buffers,
                                               std::span<std::size_t> sizes);
  // The core's MTU, at most 65535.
  std::uint64_t MaxMTU() const;
  // Clamped to 1280..MaxMTU(); 1280 when MaxMTU() is smaller.
  void SetMTU(std::uint64_t mtu);
  // The largest packet taken from the overlay; a longer one is answered with "packet too big".
  std::uint64_t MTU() const;
  // Closes the core's packet connection, then stops the core; the close's outcome.
  corbel::types::Status Close();

 private:
  std::shared_ptr<keyStore> store_;
};

}  // namespace ostrelld::ipv6rwc
