// The one event loop: an io_context run by a fixed set of worker threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corbel::actor {

namespace asio = boost::asio;

class Loop {
 public:
  // Starts `threads` workers (0: loopThreads()).
  explicit Loop(unsigned threads = 0);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Stops the workers after the handlers that are running return, and joins them. Safe from any
  // thread, a worker included (which is then joined by the destructor).
  void stop();

 private:
  asio::io_context io_;
  std::mutex mu_;  // guards work_ and threads_ for concurrent stops
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace corbel::actor
