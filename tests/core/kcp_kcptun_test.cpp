// Our KCP transport against kcptun from Debian, with kcptun's framing for its cipher off in place
// of AES-GCM, so that FEC, KCP and the multiplexer meet a foreign implementation: our dial to
// kcptun-server, and kcptun-client to our listener, echo 10 MiB byte for byte beside more streams
// at once, in frames of 65535 bytes, and pass the close of each stream; the same through a relay
// that loses a seeded 5 % of the datagrams each way, where each side rebuilds the other's lost
// data from parity.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/kcp_fixture.hpp"
#include "tests/core/node_fixture.hpp"
#include "tests/network/hex.hpp"
#include "tests/support/child_process.hpp"

namespace ostrelld::core {
namespace {

using namespace testing;
using ostrelld::testing::ChildProcess;
using ostrelld::testing::onPath;
using tcp = asio::ip::tcp;

// Our layers' settings, and no compression, so that kcptun's stream is the bare multiplexer.
const std::vector<std::string> kKcptunFlags = {"--crypt",
                                               "none",
                                               "--key",
                                               "unused",
                                               "--datashard",
                                               "8",
                                               "--parityshard",
                                               "4",
                                               "--nocomp",
                                               "--smuxver",
                                               "2",
                                               "--mode",
                                               "fast3",
                                               "--acknodelay",
                                               "--mtu",
                                               "1350",
                                               "--sndwnd",
                                               "128",
                                               "--rcvwnd",
                                               "512",
                                               "--smuxbuf",
                                               "4194304",
                                               "--streambuf",
                                               "65536",
                                               "--keepalive",
                                               "10",
                                               "--snmpperiod",
                                               "1"};

std::vector<std::string> kcptun(std::vector<std::string> args, const std::filesystem::path& snmp) {
  args.insert(args.end(), kKcptunFlags.begin(), kKcptunFlags.end());
  args.insert(args.end(), {"--snmplog", snmp.string()});
  return args;
}

// kcptun's count of data packets it rebuilt from parity, from the last line of its counters (a
// file name without digits: kcptun formats the name as a time).
std::uint64_t fecRecovered(const std::filesystem::path& snmp) {
  std::ifstream in(snmp);
  std::string header, line, last;
  std::getline(in, header);
  while (std::getline(in, line)) last = line;
  std::istringstream names(header), values(last);
  std::string name, value;
  while (std::getline(names, name, ',') && std::getline(values, value, ',')) {
    if (name == "FECRecovered") return std::stoull(value);
  }
  return 0;
}

std::string freeUdpPort() {
  asio::io_context io;
  udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return std::to_string(probe.local_endpoint().port());
}

// Loses a seeded 5 % of the datagrams; none while `off`.
UdpRelay::Drop seededLoss(std::uint32_t seed) {
  return [rng = std::make_shared<std::mt19937>(seed)](bool, std::span<const std::uint8_t>) {
    return std::uniform_int_distribution<int>(0, 99)(*rng) < 5;
  };
}

std::shared_ptr<const Bytes> randomBytes(std::size_t size) {
  auto bytes = std::make_shared<Bytes>(size);
  randombytes_buf(bytes->data(), bytes->size());
  return bytes;
}

class Kcptun : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!onPath("kcptun-server") || !onPath("kcptun-client") || !onPath("socat")) {
      GTEST_SKIP() << "kcptun and socat are not installed (apt-get install kcptun socat)";
    }
  }
  bool lossy() const { return GetParam(); }

  TempDir dir;
  const std::filesystem::path snmp = dir.path / "kcpsnmp.log";
};

// The first datagram of a captured kcptun session opens in the framing: its CRC holds, and under
// it lie the FEC header and the segment that carries the multiplexer's opening of stream 3.
TEST(KcptunFraming, OpensACapturedDatagram) {
  auto datagram = corbel::network::test::fromHex(
      "6f4e74e773d6e4d4167a60a9f44643df"  // nonce
      "5f0020e4"                          // CRC-32
      "00000000f1002200"                  // FEC: sequence 0, data, size 34
      "96177cd551000002a90f0000"          // KCP: conversation, data, window 512, time
      "000000000000000008000000"          // sequence number 0, una 0, length 8
      "0200000003000000");                // open stream 3
  plainSealer sealer;
  const auto packet = sealer.open(datagram);
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->size(), 40u);
  EXPECT_EQ(kcp::readU32(packet->data()), 0u);
  EXPECT_EQ(kcp::readU16(packet->data() + 4), kcp::kFecData);
  EXPECT_EQ(kcp::readU16(packet->data() + 6), 34u);
  EXPECT_EQ(kcp::readU32(packet->data() + 8), 0xd57c1796u);
  datagram[30] ^= 1;
  EXPECT_FALSE(sealer.open(datagram));
}

// Our dial to kcptun-server, which sends every stream to an echo: four streams at once, 10 MiB on
// the first; closing ours closes kcptun's.
TEST_P(Kcptun, OurDialToKcptunServer) {
  KcpLoop t;
  const std::string echoPort = freePort();
  // The echo moves a page at a time: with socat's larger default block it could fill the pipe it
  // echoes through and block writing into it, the pipe's only reader.
  ChildProcess echoServer(
      {"socat", "-b4096", "TCP-LISTEN:" + echoPort + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
  const std::string target = "127.0.0.1:" + freeUdpPort();
  std::optional<UdpRelay> relay;
  if (lossy()) relay.emplace(endpointOf(target), seededLoss(42));
  ChildProcess server(kcptun({"kcptun-server", "-l", target, "-t", "127.0.0.1:" + echoPort}, snmp));
  ASSERT_TRUE(server.waitFor("key derivation done")) << server.output();

  const auto first = t.dial(relay ? relay->address() : target, plainSealers(), {}, 5s);
  ASSERT_TRUE(first) << first.error().message();
  const auto session = std::dynamic_pointer_cast<kcpStream>(*first)->session();
  std::vector<StreamPtr> streams{*first};
  for (int i = 0; i < 3; ++i) {
    streams.push_back(asio::post((*first)->executor(), asio::use_future([session] {
                                   auto stream = session->openStream();
                                   session->service();
                                   return StreamPtr(stream);
                                 }))
                          .get());
  }
  std::vector<std::future<bool>> echoes;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    echoes.push_back(t.crossed(streams[i], streams[i], randomBytes(i == 0 ? 10 << 20 : 1 << 20)));
  }
  for (std::size_t i = 0; i < echoes.size(); ++i) EXPECT_TRUE(echoes[i].get()) << "stream " << i;

  const std::string seenAs = relay ? relay->serverSeesAddress() : (*first)->local_address();
  for (const auto& stream : streams) {
    stream->close();
    const auto sid = std::dynamic_pointer_cast<kcpStream>(stream)->id();
    EXPECT_TRUE(server.waitFor("stream closed in: " + seenAs + "(" + std::to_string(sid) + ")"))
        << server.output();
  }
  if (lossy()) {
    EXPECT_GT(session->recovered(), 0u);
    EXPECT_TRUE(eventually([&] { return fecRecovered(snmp) > 0; }, 5s)) << "kcptun rebuilt none";
  }
}

// One of kcptun-client's TCP clients: pushes `data` while reading the echo, then ends its side;
// whether the echo was whole and the end came back.
bool pushThroughKcptun(const std::string& port, const Bytes& data) {
  asio::io_context io;
  tcp::socket socket(io);
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                         static_cast<std::uint16_t>(std::stoi(port)));
  if (!eventually([&] {
        boost::system::error_code ec;
        socket.connect(at, ec);
        if (ec) socket.close();
        return !ec;
      })) {
    return false;
  }
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data), ec);
  });
  Bytes echo(data.size());
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(echo), ec);
  writer.join();
  if (ec || echo != data) return false;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<std::uint8_t, 1> more{};
  socket.read_some(asio::buffer(more), ec);
  return ec == asio::error::eof;
}

// Echoes a stream until its end, then closes it; counts the ends.
asio::awaitable<void> echoStream(StreamPtr stream, std::shared_ptr<std::atomic<int>> ends) {
  Bytes buffer(64 << 10);
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n) {
      if (corbel::actor::is_orderly_end(n.error())) ++*ends;
      break;
    }
    if (!co_await stream->write_all({buffer.data(), *n})) break;
  }
  stream->close();
}

// kcptun-client, one stream per TCP client, to our listener, which echoes every stream of the
// session: three clients at once, 10 MiB from the first; each client's end reaches us, and ours
// reaches it.
TEST_P(Kcptun, KcptunClientToOurListener) {
  KcpLoop t;
  const auto listener = t.listen(plainSealers(), {});
  std::optional<UdpRelay> relay;
  if (lossy()) relay.emplace(endpointOf(listener->addr()), seededLoss(7));
  const std::string port = freePort();
  ChildProcess client(kcptun({"kcptun-client", "-l", "127.0.0.1:" + port, "-r",
                              relay ? relay->address() : listener->addr()},
                             snmp));
  ASSERT_TRUE(client.waitFor("key derivation done")) << client.output();

  const std::vector<std::shared_ptr<const Bytes>> data = {
      randomBytes(10 << 20), randomBytes(1 << 20), randomBytes(1 << 20)};
  std::vector<std::future<bool>> pushes;
  for (const auto& d : data) {
    pushes.push_back(
        std::async(std::launch::async, [&port, d] { return pushThroughKcptun(port, *d); }));
  }
  const auto first = t.accept(*listener);
  ASSERT_TRUE(first) << first.error().message();
  const auto session = std::dynamic_pointer_cast<kcpStream>(*first)->session();
  auto ends = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(asio::make_strand(t.io()), echoStream(*first, ends), asio::detached);
  int accepted = 1;
  ASSERT_TRUE(eventually([&] {
    while (auto stream = t.onStrand([&] { return session->acceptStream(); })) {
      asio::co_spawn(asio::make_strand(t.io()), echoStream(stream, ends), asio::detached);
      ++accepted;
    }
    return accepted == static_cast<int>(data.size());
  }));
  for (std::size_t i = 0; i < pushes.size(); ++i) EXPECT_TRUE(pushes[i].get()) << "client " << i;
  EXPECT_TRUE(eventually([&] { return *ends == static_cast<int>(data.size()); }));
  if (lossy()) {
    EXPECT_GT(session->recovered(), 0u);
    EXPECT_TRUE(eventually([&] { return fecRecovered(snmp) > 0; }, 5s)) << "kcptun rebuilt none";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Kcptun, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Lossy" : "Clean"; });

}  // namespace
}  // namespace ostrelld::core
