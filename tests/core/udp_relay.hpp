// A UDP relay between one client and a server, for links over lossy or dead paths. `drop` decides
// for each datagram whether it is lost; `silent` loses everything; `rebind` sends on to the server
// from a new address, as a NAT does that maps the client anew.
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
      : server_(server),
        drop_(std::move(drop)),
        socket_(io_, udp::endpoint(udp::v4(), 0)),
        upstream_(newUpstream()) {
    socket_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
  }
  // Where the client sends, and where the server sees its datagrams come from.
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }
  std::string serverSeesAddress() const {
    return "127.0.0.1:" + std::to_string(upstreamPort_.load());
  }
  // Returns once what goes to the server leaves from the new address.
  void rebind() {
    rebind_ = true;
    while (rebind_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> silent{false};
  std::atomic<std::uint64_t> dropped{0};

 private:
  udp::socket newUpstream() {
    udp::socket socket(io_, udp::endpoint(udp::v4(), 0));
    socket.non_blocking(true);
    upstreamPort_ = socket.local_endpoint().port();
    return socket;
  }

  void run() {
    while (!stop_) {
      if (rebind_) {
        upstream_ = newUpstream();
        rebind_ = false;
      }
      if (!ostrelld::testing::readableWithin(std::chrono::milliseconds(20), socket_, upstream_)) {
        continue;
      }
      relay(socket_, true);
      relay(upstream_, false);
    }
  }

  // One datagram waiting on `from`, if there is one, goes on.
  void relay(udp::socket& from, bool toServer) {
    udp::endpoint sender;
    boost::system::error_code ec;
    const auto n = from.receive_from(boost::asio::buffer(buffer_), sender, 0, ec);
    if (ec) return;
    if (toServer) client_ = sender;
    if (silent || drop_(toServer, {buffer_.data(), n})) {
      ++dropped;
      return;
    }
    if (toServer) {
      upstream_.send_to(boost::asio::buffer(buffer_.data(), n), server_, 0, ec);
    } else {
      socket_.send_to(boost::asio::buffer(buffer_.data(), n), client_, 0, ec);
    }
  }

  const udp::endpoint server_;
  const Drop drop_;
  udp::endpoint client_;
  boost::asio::io_context io_;
  std::atomic<std::uint16_t> upstreamPort_{0};  // set by newUpstream
  udp::socket socket_;                          // the client's side
  udp::socket upstream_;                        // the server's side
  std::array<std::uint8_t, 2048> buffer_{};
  std::atomic<bool> stop_{false}, rebind_{false};
  std::thread thread_;
};

}  // namespace ostrelld::core::testing
