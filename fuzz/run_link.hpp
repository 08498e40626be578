// Starts a link on the loop without a thread of its own. Compiled without the coverage
// instrumentation, which coroutine code cannot take.
#pragma once

#include <future>
#include <memory>

#include "corbel/actor/stream.hpp"
#include "corbel/network/packet_conn.hpp"
#include "corbel/types/addr.hpp"

namespace corbel::network::fuzz {

// Runs `conn` as the link to `key` on the connection's loop; the future holds how it ended.
std::future<types::Status> runLink(PacketConn& pc, const types::PublicKey& key,
                                   std::shared_ptr<actor::Stream> conn);

}  // namespace corbel::network::fuzz
