// The reading side of the encrypted connection. The read loop pulls batches of datagrams from the
// routing connection, once some reader has asked, and hands them to the session manager with
// back-pressure; sessions hand the payloads they opened to the reader actor, which queues them for
// the connection's readers. A full queue parks the reader actor, so a slow reader holds back the
// sessions, through them the manager, and through it the read loop, without a thread waiting.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "corbel/network/packet_conn.hpp"
#include "corbel/network/traffic.hpp"
#include "corbel/types/error.hpp"

namespace corbel::encrypted {

class PacketConn;
using datagram = network::detail::datagram;
using batchHandler = network::detail::batchHandler;

class netManager {
 public:
  explicit netManager(encrypted::PacketConn& pc);
  actor::Actor actor;   // the read loop
  actor::Actor reader;  // the hand-over to readers

  // Payloads a session opened (records with source and payload), with back-pressure on `from`.
  void recv(actor::Actor& from, network::trafficBatch batch);

  // Fills `into` from the front with at least one datagram, swapping payload buffers, or fails
  // with the error that ended the read (ErrTimeout, ErrClosed). The asynchronous form completes
  // `done` from the loop, never inside the call; `into` must stay valid until then.
  void asyncReadBatch(std::span<datagram> into, batchHandler done);
  types::Result<std::size_t> readBatch(std::span<datagram> into);

  // Once the reading side has seen the routing connection closed.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct blockingWait {
    std::condition_variable cv;
    std::optional<types::Result<std::size_t>> result;
  };
  struct pendingRead {
    std::span<datagram> into;
    batchHandler done;             // an asynchronous reader
    blockingWait* wait = nullptr;  // or a blocking one
  };

  // Starts the read loop unless it runs.
  void read();
  void _step();
  void _stepDone(types::Result<std::size_t> got);
  // Serves a read from the queue or with a waiting error; false when it has to wait. Under mu_.
  bool _tryServe(pendingRead& r, std::optional<types::Result<std::size_t>>& result);
  // Hands `result` to a reader that was served under mu_.
  void _complete(pendingRead& r, types::Result<std::size_t> result);
  void _fail(const types::Failure& f);
  void _resumeIfDrained();

  encrypted::PacketConn& pc_;

  // Of the read loop's actor.
  std::atomic<bool> running_{false};
  std::array<datagram, 64> batch_;

  // Shared by the reader actor and the readers.
  std::mutex mu_;
  network::trafficBatch queue_;
  std::vector<pendingRead> waiting_;
  std::optional<types::Failure> error_;  // an error no reader was there to take
  bool parked_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace corbel::encrypted
