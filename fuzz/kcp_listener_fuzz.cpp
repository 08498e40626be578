// A KCP listener's datagram dispatch over real UDP on loopback: datagrams from three source
// addresses, raw or built from the input's fields as an FEC data packet whose first KCP segment
// carries a conversation and sequence number of the input's choice (and, if it likes, the
// multiplexer frame that opens a stream), open, replace and feed sessions; the listener then closes
// with its sessions still waiting to be accepted. The listener runs with a framing that seals
// nothing, so that every byte reaches the dispatch (the AES-GCM framing has a harness of its own),
// and with a bound of two waiting sessions, so that the bound is reached.
//
// Checked: no fault under the sanitizers, no leak once the listener is gone, and every datagram the
// listener sends back is a well-formed FEC packet whose KCP segments belong to a conversation that
// its receiver did start.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "input_reader.hpp"
#include "message_fuzz.hpp"
#include "src/core/kcp/little_endian.hpp"
#include "src/core/kcp_listener.hpp"

using namespace ostrelld::core;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kSources = 3;

class transparent final : public kcp::datagramSealer {
 public:
  std::size_t headroom() const override { return 0; }
  std::size_t tailroom() const override { return 0; }
  void seal(std::span<std::uint8_t>) override {}
  std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> datagram) override {
    return datagram;
  }
};

kcpSealerFactory transparentSealers() {
  return []() -> corbel::types::Result<std::unique_ptr<kcp::datagramSealer>> {
    return std::unique_ptr<kcp::datagramSealer>(std::make_unique<transparent>());
  };
}

// The sources live across inputs; each input starts by emptying them.
struct sources {
  asio::io_context io;
  std::array<udp::socket, kSources> sockets{udp::socket(io, udp::endpoint(udp::v4(), 0)),
                                            udp::socket(io, udp::endpoint(udp::v4(), 0)),
                                            udp::socket(io, udp::endpoint(udp::v4(), 0))};
  sources() {
    for (auto& s : sockets) {
      s.non_blocking(true);
      s.set_option(udp::socket::receive_buffer_size(1 << 20));
    }
  }
  // Each datagram waiting at source `i`, handed to `f`.
  template <typename F>
  void drain(std::size_t i, F f) {
    std::array<std::uint8_t, 2048> buffer{};
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = sockets[i].receive(asio::buffer(buffer), 0, ec);
      if (ec) return;
      f(std::span<const std::uint8_t>(buffer.data(), n));
    }
  }
};

// A datagram the listener sent: an FEC packet, whose data carries segments of the conversations
// `started`.
void checkAnswer(std::span<const std::uint8_t> packet, const std::set<std::uint32_t>& started) {
  FUZZ_CHECK(packet.size() >= kcp::kFecHeader);
  const std::uint16_t kind = kcp::readU16(packet.data() + 4);
  FUZZ_CHECK(kind == kcp::kFecData || kind == kcp::kFecParity);
  if (kind == kcp::kFecParity) return;
  FUZZ_CHECK(packet.size() >= kcp::kFecDataHeader);
  FUZZ_CHECK(kcp::readU16(packet.data() + kcp::kFecHeader) == packet.size() - kcp::kFecHeader);
  auto rest = packet.subspan(kcp::kFecDataHeader);
  while (!rest.empty()) {
    FUZZ_CHECK(rest.size() >= kcp::kSegmentHeader);
    FUZZ_CHECK(started.contains(kcp::readU32(rest.data())));
    const std::uint32_t len = kcp::readU32(rest.data() + 20);
    FUZZ_CHECK(len <= rest.size() - kcp::kSegmentHeader);
    rest = rest.subspan(kcp::kSegmentHeader + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sources from;
  for (std::size_t i = 0; i < kSources; ++i) from.drain(i, [](auto) {});

  asio::io_context io;
  const auto strand = asio::make_strand(io);
  auto socket = quicSocket::bind(strand, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  FUZZ_CHECK(socket);
  const udp::endpoint to = (*socket)->local();
  kcpSettings settings;
  settings.pendingPerListener = 2;
  auto listener = std::make_shared<linkKCPListener>(
      std::move(*socket), std::make_unique<transparent>(), transparentSealers(), settings);
  asio::post(strand, [listener] { listener->start(); });
  io.poll();

  std::array<std::set<std::uint32_t>, kSources> started;
  ostrelld::fuzz::inputReader in(data, size);
  Bytes datagram;
  while (!in.done()) {
    const std::uint8_t op = in.u8();
    const std::size_t source = (op & 3) % kSources;
    const auto bytes = in.bytes(in.u8() * 6);
    if (op & 4) {
      datagram.assign(bytes.begin(), bytes.end());
    } else {
      // FEC data packet: sequence id, kind, size; one push segment; then the input's bytes.
      datagram.assign(kcp::kFecDataHeader + kcp::kSegmentHeader, 0);
      kcp::writeU32(datagram.data(), op >> 3);
      kcp::writeU16(datagram.data() + 4, kcp::kFecData);
      // Written before anything is appended, which may move the bytes.
      std::uint8_t* segment = datagram.data() + kcp::kFecDataHeader;
      kcp::writeU32(segment, op >> 6);           // conversation
      segment[4] = 81;                           // push
      kcp::writeU16(segment + 6, 512);           // window
      kcp::writeU32(segment + 12, op >> 5 & 1);  // sequence number 0 or 1
      if (op & 0x10) {
        const std::uint8_t open[] = {2, 0, 0, 0, 1, 0, 0, 0};  // opens stream 1
        datagram.insert(datagram.end(), open, open + sizeof open);
      }
      datagram.insert(datagram.end(), bytes.begin(), bytes.end());
      kcp::writeU32(
          datagram.data() + kcp::kFecDataHeader + 20,
          static_cast<std::uint32_t>(datagram.size() - kcp::kFecDataHeader - kcp::kSegmentHeader));
      kcp::writeU16(datagram.data() + kcp::kFecHeader,
                    static_cast<std::uint16_t>(datagram.size() - kcp::kFecHeader));
    }
    // What may start a conversation: a data packet whose first segment is a push.
    if (datagram.size() >= kcp::kFecDataHeader + kcp::kSegmentHeader &&
        kcp::readU16(datagram.data() + 4) == kcp::kFecData &&
        datagram[kcp::kFecDataHeader + 4] == 81) {
      started[source].insert(kcp::readU32(datagram.data() + kcp::kFecDataHeader));
    }
    boost::system::error_code ec;
    from.sockets[source].send_to(asio::buffer(datagram), to, 0, ec);
    while (io.poll() > 0) {
    }
    for (std::size_t i = 0; i < kSources; ++i) {
      from.drain(i, [&](auto answer) { checkAnswer(answer, started[i]); });
    }
  }

  asio::post(strand, [listener] { (void)listener->close(); });
  while (io.poll() > 0) {
  }
  listener.reset();
  while (io.poll() > 0) {
  }
  return 0;
}
