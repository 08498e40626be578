// A link's byte stream over an Asio stream socket (TCP here; a UNIX-domain socket works the same).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <utility>

#include "corbel/actor/strand_stream.hpp"

namespace ostrelld::core {

template <typename Protocol>
class SocketStream final : public corbel::actor::StrandStream {
 public:
  using socket_type = typename Protocol::socket;

  // Takes a connected socket; `local` and `remote` are the addresses as the links print them.
  SocketStream(Strand strand, socket_type socket, std::string local, std::string remote)
      : StrandStream(std::move(strand)),
        socket_(std::move(socket)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }

 private:
  void do_read_some(std::span<std::uint8_t> into, ReadDone done) override {
    socket_.async_read_some(boost::asio::buffer(into.data(), into.size()), std::move(done));
  }
  void do_write_all(std::span<const std::uint8_t> data, WriteDone done) override {
    boost::asio::async_write(socket_, boost::asio::buffer(data.data(), data.size()),
                             std::move(done));
  }
  void do_cancel() override {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  void do_close() override {
    boost::system::error_code ignored;
    socket_.shutdown(socket_type::shutdown_both, ignored);
    socket_.close(ignored);
  }

  socket_type socket_;
  const std::string local_;
  const std::string remote_;
};

using TcpStream = SocketStream<boost::asio::ip::tcp>;

}  // namespace ostrelld::core
