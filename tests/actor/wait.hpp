// Waiting on a condition that other threads make true, without assuming how long they take.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace corbel::actor::testing {

// Polls `done` until it holds or `timeout` passes; returns its last value.
template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// An io_context that only the test thread runs, when the test says so.
class handRunLoop {
 public:
  boost::asio::io_context& io() { return io_; }

  // Runs what is ready now, including what that posts. Polls again while a pass ran something:
  // under wine a poll of the completion port has once ended with a posted handler still queued.
  void poll() {
    do {
      io_.restart();
    } while (io_.poll() > 0);
  }

  // Runs the loop until `done` holds (time-outs and timers take real time), for ten seconds at
  // most.
  template <typename Pred>
  void runUntil(Pred done) {
    io_.restart();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
  }

 private:
  boost::asio::io_context io_;
};

}  // namespace corbel::actor::testing
