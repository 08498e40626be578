// A UDP relay between one client and a server, for links over lossy or dead paths. `drop` decides
// for each datagram whether it is lost; `silent` loses everything.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/readable.hpp"

namespace ostrelld::core::testing {

class UdpRelay {
 public:
  using udp = boost::asio::ip::udp;
  using Drop = std::function<bool(bool toServer, std::span<const std::uint8_t> datagram)>;

  explicit UdpRelay(
      udp::endpoint server, Drop drop = [](bool, auto) { return false; })
      : server_(server), drop_(std::move(drop)), socket_(io_, udp::endpoint(udp::v4(), 0)) {
    socket_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }
  std::atomic<bool> silent{false};
  std::atomic<std::uint64_t> dropped{0};

 private:
  void run() {
    std::array<std::uint8_t, 2048> buffer{};
    while (!stop_) {
      if (!ostrelld::testing::readableWithin(socket_, std::chrono::milliseconds(20))) continue;
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (ec) continue;
      const bool toServer = from != server_;
      if (toServer) client_ = from;
      if (silent || drop_(toServer, {buffer.data(), n})) {
        ++dropped;
        continue;
      }
      socket_.send_to(boost::asio::buffer(buffer.data(), n), toServer ? server_ : client_, 0, ec);
    }
  }

  const udp::endpoint server_;
  const Drop drop_;
  udp::endpoint client_;
  boost::asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrelld::core::testing
