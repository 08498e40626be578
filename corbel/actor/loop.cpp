#include "corbel/actor/loop.hpp"

#include "corbel/actor/cores.hpp"

namespace corbel::actor {

Loop::Loop(unsigned threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = loopThreads();
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Loop::~Loop() {
  stop();
}

void Loop::stop() {
  // A worker may stop the loop from one of its handlers: it cannot join itself, so its own thread
  // stays listed for a later stop (the destructor's) to join. Threads are taken out under the lock
  // and joined outside it, so that a worker calling stop never waits on a caller joining it.
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(mu_);
    work_.reset();
    io_.stop();
    const auto self = std::this_thread::get_id();
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->get_id() == self) {
        ++it;
      } else {
        joining.push_back(std::move(*it));
        it = threads_.erase(it);
      }
    }
  }
  for (auto& t : joining) t.join();
}

}  // namespace corbel::actor
