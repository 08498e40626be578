#include "corbel/actor/loop.hpp"

#include <algorithm>

namespace corbel::actor {

Loop::Loop(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Loop::~Loop() { stop(); }

void Loop::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

}  // namespace corbel::actor
