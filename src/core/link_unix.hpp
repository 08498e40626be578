// The UNIX transport: local stream sockets named by the URI's path ("unix:///run/ostrelld.sock").
//
// A socket file left behind by a node that died does not stop the next one from listening there:
// when the path is taken, the file is removed if it is a socket that nothing accepts on, and the
// listen is tried again. A listener removes its socket file when it stops.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include "src/core/link_protocol.hpp"

namespace ostrelld::core {

class linkUNIX final : public linkProtocol {
 public:
  // Dials the socket named by the URI's path; the source interface and the options do not apply.
  asio::awaitable<corbel::types::Result<StreamPtr>> dial(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info,
      linkOptions options) override;
  asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) override;

  // A connected socket as a link's stream. An end without a name (a dialling socket) is shown as
  // "pid <process on that end> socket <inode of this socket>": the inode tells connections apart,
  // so two peers on one listener never share an entry of the link table.
  static StreamPtr wrap(asio::local::stream_protocol::socket socket);
};

}  // namespace ostrelld::core
