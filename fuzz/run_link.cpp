/*
 * Spawns the connection's handler coroutine on its io context and turns its completion into a
 * std::future, so code outside any coroutine can wait for the final status.
 */
#include "run_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

namespace corbel::network::fuzz {

std::future<types::Status> runLink(PacketConn& pc, const types::PublicKey& key,
                                   std::shared_ptr<actor::Stream> conn) {
  // Shared with the completion handler, which may run long after this function has returned.
  auto ended = std::make_shared<std::promise<types::Status>>();
  auto future = ended->get_future();
  auto& io = pc.core().io;
  asio::co_spawn(io, pc.asyncHandleConn(key, std::move(conn), 0),
                 [ended](std::exception_ptr e, types::Status st) {
                   if (e) std::rethrow_exception(e);  // a finding: the fuzzer reports it
                   ended->set_value(std::move(st));
                 });
  return future;
}

}  // namespace corbel::network::fuzz
