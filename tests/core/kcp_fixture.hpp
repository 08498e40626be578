// The KCP transport driven directly on a loop of the test's own (no link handshake and no routing
// on its streams), kcptun's framing with its cipher off, and a UDP relay between one client and a
// server that drops the datagrams a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/core/link_kcp.hpp"
#include "tests/core/kcp_plain_sealer.hpp"
#include "tests/core/udp_relay.hpp"

namespace ostrelld::core::testing {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

inline udp::endpoint endpointOf(const std::string& address) {
  const auto split = *SplitHostPort(address);
  return {asio::ip::make_address(split.host), static_cast<std::uint16_t>(std::stoi(split.port))};
}

inline kcpSealerFactory plainSealers() {
  return []() -> corbel::types::Result<std::unique_ptr<kcp::datagramSealer>> {
    return std::unique_ptr<kcp::datagramSealer>(std::make_unique<plainSealer>());
  };
}

class KcpLoop {
 public:
  KcpLoop() : strand_(asio::make_strand(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  // What is still open (a lingering session, a listener's socket) goes with the loop.
  ~KcpLoop() {
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<linkKCPListener> listen(kcpSealerFactory sealers, kcpSettings settings,
                                          const std::string& address = "127.0.0.1:0") {
    return run(listenKCP(std::move(sealers), settings, address)).value();
  }
  std::future<std::optional<corbel::types::Result<StreamPtr>>> dialAside(
      const std::string& address, kcpSealerFactory sealers, kcpSettings settings,
      std::chrono::nanoseconds timeout = std::chrono::seconds(3)) {
    return start(asio::make_strand(io_),
                 dialKCP(ctx_, std::move(sealers), settings, timeout, endpointOf(address)));
  }
  corbel::types::Result<StreamPtr> dial(
      const std::string& address, kcpSealerFactory sealers, kcpSettings settings,
      std::chrono::nanoseconds timeout = std::chrono::seconds(3)) {
    return *dialAside(address, std::move(sealers), settings, timeout).get();
  }
  corbel::types::Result<StreamPtr> accept(transportListener& listener) {
    return run(listener.accept());
  }

  // Reads until `size` bytes came or the stream fails; what came, and how it ended if it did.
  std::pair<Bytes, std::optional<corbel::types::Failure>> read(corbel::actor::Stream& stream,
                                                               std::size_t size) {
    return *start(asio::make_strand(io_), readAll(stream, size)).get();
  }
  corbel::types::Status write(corbel::actor::Stream& stream, const Bytes& bytes) {
    return run(stream.write_all(bytes));
  }
  // Writes `data` on `from` while reading it on `to` (the same stream when the peer echoes):
  // whether all of it came, unchanged.
  std::future<bool> crossed(StreamPtr from, StreamPtr to, std::shared_ptr<const Bytes> data) {
    auto check = [](StreamPtr s, std::shared_ptr<const Bytes> d) -> asio::awaitable<bool> {
      auto got = co_await readAll(*s, d->size());
      co_return !got.second && got.first == *d;
    };
    auto writing = start(asio::make_strand(io_), from->write_all(*data));
    auto reading = start(asio::make_strand(io_), check(to, data));
    return std::async(std::launch::deferred, [from, data, writing = std::move(writing),
                                              reading = std::move(reading)]() mutable {
      const auto wrote = writing.get();
      const auto same = reading.get();
      return wrote && *wrote && same.value_or(false);
    });
  }

  // Runs `task` on the strand every listener was made on (where `accept` runs, and the sessions
  // of those listeners).
  template <typename T>
  T run(asio::awaitable<T> task) {
    return *start(strand_, std::move(task)).get();
  }
  template <typename F>
  auto onStrand(F f) {
    return asio::post(strand_, asio::use_future(std::move(f))).get();
  }
  asio::io_context& io() { return io_; }

 private:
  static asio::awaitable<std::pair<Bytes, std::optional<corbel::types::Failure>>> readAll(
      corbel::actor::Stream& stream, std::size_t size) {
    Bytes out(size);
    std::size_t got = 0;
    while (got < size) {
      auto n = co_await stream.read_some({out.data() + got, size - got});
      if (!n) {
        out.resize(got);
        co_return std::pair{out, std::optional(n.error())};
      }
      got += *n;
    }
    co_return std::pair{out, std::optional<corbel::types::Failure>()};
  }

  // In an optional: what co_spawn hands back must have a default.
  template <typename T>
  static std::future<std::optional<T>> start(const asio::any_io_executor& executor,
                                             asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return asio::co_spawn(executor, wrapped(std::move(task)), asio::use_future);
  }

  std::shared_ptr<corbel::actor::Context> ctx_ = corbel::actor::Context::root();
  asio::io_context io_;
  const asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::strand<asio::io_context::executor_type> strand_;
  std::thread thread_;
};

}  // namespace ostrelld::core::testing
