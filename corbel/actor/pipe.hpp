// An in-memory, full-duplex stream pair for tests and simulations.
#pragma once

#include <memory>
#include <utility>

#include "corbel/actor/stream.hpp"

namespace boost::asio {
class io_context;
}

namespace corbel::actor {

// Two connected ends, each on its own strand: what one writes, the other reads. Writes never wait
// (the buffer grows). Closing an end, or dropping it, ends the other end's reading with eof once
// it has read what was written before; a read that waits keeps its end alive.
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_pipe(boost::asio::io_context& io);

}  // namespace corbel::actor
