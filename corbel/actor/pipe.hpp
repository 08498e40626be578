// An in-memory, full-duplex stream pair for tests and simulations.
#pragma once

#include <memory>
#include <utility>

#include "corbel/actor/stream.hpp"

namespace boost::asio {
class io_context;
}

namespace corbel::actor {

// Two connected ends: what one writes, the other reads. Writes never wait (the buffer grows).
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_pipe(boost::asio::io_context& io);

}  // namespace corbel::actor
