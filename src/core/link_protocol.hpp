// What every transport offers the link manager: dial a peer URI into a stream, and listen on a
// URI for streams that peers open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <compare>
#include <memory>
#include <string>

#include "corbel/actor/context.hpp"
#include "corbel/actor/stream.hpp"
#include "corbel/types/error.hpp"
#include "src/core/link_options.hpp"
#include "src/core/uri.hpp"

namespace ostrelld::core {

namespace asio = boost::asio;

// The key of the link table.
struct linkInfo {
  std::string uri;    // without the query; for an inbound link, the listener's with the peer's host
  std::string sintf;  // source interface, empty when none
  friend auto operator<=>(const linkInfo&, const linkInfo&) = default;
};

using StreamPtr = std::shared_ptr<corbel::actor::Stream>;

// An error of a socket operation as a failure.
inline corbel::types::Failure systemError(const boost::system::error_code& ec) {
  return corbel::types::Failure::system(std::error_code(ec.value(), std::system_category()));
}

// A transport's listener. `accept` runs on one task at a time; `close` may come from any thread
// and makes a pending accept fail.
class transportListener {
 public:
  virtual ~transportListener() = default;
  virtual asio::awaitable<corbel::types::Result<StreamPtr>> accept() = 0;
  virtual corbel::types::Status close() = 0;
  virtual std::string addr() const = 0;
};

class linkProtocol {
 public:
  virtual ~linkProtocol() = default;
  virtual asio::awaitable<corbel::types::Result<StreamPtr>> dial(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, linkInfo info, linkOptions options) = 0;
  virtual asio::awaitable<corbel::types::Result<std::shared_ptr<transportListener>>> listen(
      std::shared_ptr<corbel::actor::Context> ctx, URI uri, std::string sintf) = 0;
};

}  // namespace ostrelld::core
