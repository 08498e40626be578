// Node cores in one process, linked over real TCP loopback sockets.
#include "src/core/core.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "src/address/address.hpp"
#include "src/core/handshake.hpp"
#include "src/ipv6rwc/core_conn.hpp"
#include "src/ipv6rwc/ipv6rwc.hpp"
#include "tests/core/node_fixture.hpp"

namespace ostrelld::core {
namespace {

using namespace testing;
using tcp = boost::asio::ip::tcp;

TEST(CoreNew, RefusesWhatCannotRunANode) {
  Identity id;
  LogCapture logs;
  const struct {
    std::string name;
    Certificate cert;
    std::string password;
    std::string error;  // empty: accepted
  } cases[] = {
      {"31-byte password", id.certificate(), std::string(31, 'p'),
       "pswd length should be exactly 32 bytes"},
      {"33-byte password", id.certificate(), std::string(33, 'p'),
       "pswd length should be exactly 32 bytes"},
      // Sixteen two-byte characters: the length counts bytes.
      {"32 bytes of UTF-8", id.certificate(),
       [] {
         std::string s;
         for (int i = 0; i < 16; ++i) s += "\xC3\xA9";
         return s;
       }(),
       ""},
      {"no certificate", Certificate{}, kPassword, "no private key supplied"},
      {"a key of 32 bytes",
       Certificate{id.tls.certificate_der, "ed25519", std::span(id.tls.private_key).first(32)},
       kPassword, "private key is incorrect length"},
      {"no private key", Certificate{id.tls.certificate_der, "ed25519", {}}, kPassword,
       "no private key supplied"},
      {"another algorithm", Certificate{id.tls.certificate_der, "x25519", id.tls.private_key},
       kPassword, "private key must be ed25519"},
  };
  for (const auto& c : cases) {
    auto core = Core::New(c.cert, logs.log(), c.password, {}, {}, fastOptions());
    if (c.error.empty()) {
      EXPECT_TRUE(core) << c.name;
    } else {
      ASSERT_FALSE(core) << c.name;
      EXPECT_EQ(core.error().message(), c.error) << c.name;
    }
  }
}

TEST(CoreNew, BadPeersAndListenersAreLoggedAndSkipped) {
  Identity id;
  LogCapture logs;
  auto core = Core::New(id.certificate(), logs.log(), kPassword, {"tcp://[::1", "127.0.0.1:0"},
                        {"foo://127.0.0.1:1", "tcp://[::1", "127.0.0.1:1"}, fastOptions());
  ASSERT_TRUE(core);
  EXPECT_EQ(logs.count("Unable to configure peering: link schema unknown"), 1u);
  EXPECT_EQ(logs.count("Unable to parse peering URI: parse \"tcp://[::1\""), 1u);
  EXPECT_EQ(logs.count("Invalid listener URI \"tcp://[::1\" specified, ignoring"), 1u);
  // The ones without a scheme are TCP.
  EXPECT_EQ((*core)->Links().listenAddresses().size(), 1u);
  const auto states = (*core)->Links().states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].info.uri, "tcp://127.0.0.1:1");
  EXPECT_EQ(states[0].linkProto, "TCP");
}

TEST(CoreNew, ReportsTheMtuOfTheSessionLayerLessOneCapped) {
  Node node;
  EXPECT_EQ(node.core->MTU(), 65535u);
  EXPECT_GT(node.core->Conn().MTU() - 1, 65535u);
}

// Five nodes in a line, each dialling the one before: datagrams written at one end arrive,
// decrypted, at the other, in both directions.
TEST(CoreLine, DatagramsCrossFiveNodesOverTcp) {
  std::vector<std::unique_ptr<Node>> line;
  line.push_back(std::make_unique<Node>());
  for (int i = 1; i < 5; ++i) {
    line.push_back(std::make_unique<Node>(std::vector{"tcp://" + line.back()->address()}));
  }
  for (auto& node : line) {
    ASSERT_TRUE(eventually([&] {
      return node->connected() == (node == line.front() || node == line.back() ? 1u : 2u);
    }));
  }
  exchangeDatagrams(*line.front()->core, *line.back()->core);
}

TEST(CoreLinks, ANodeThatDialsItselfStopsTrying) {
  Node node;
  const std::string self = "tcp://" + node.address();
  ASSERT_TRUE(node.core->Links().add(*URI::Parse(self), "", linkType::persistent));
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : node.core->Links().states()) {
      if (s.info.uri == self && s.error == "node cannot connect to self") return true;
    }
    return false;
  }));
  // No timer runs after a self-connection: the link is dialled once, whatever the back-off.
  const auto accepted = node.logs.count("Connected");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(node.logs.count("Connected"), accepted);
  EXPECT_EQ(accepted, 0u);
}

TEST(CoreLinks, AddingAPeerTwiceFailsAndKicksTheWaitingOne) {
  coreOptions slow = fastOptions();
  slow.links.backoffUnit = std::chrono::hours(1);  // only a kick ends a wait
  Node node({}, slow);
  // A port nobody listens on: every dial fails.
  boost::asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string peer = "tcp://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto& links = node.core->Links();
  ASSERT_TRUE(links.add(*URI::Parse(peer), "", linkType::persistent));
  ASSERT_TRUE(node.logs.waitFor("Dialing " + peer + " error:", 1));
  // A kick reaches only a link that is waiting; one that is still between its error and its wait
  // misses it, so each round adds again until the next dial shows.
  for (std::size_t kick = 1; kick <= 2; ++kick) {
    EXPECT_TRUE(eventually([&] {
      const auto again = links.add(*URI::Parse(peer + "?maxbackoff=10s"), "", linkType::persistent);
      EXPECT_FALSE(again);
      EXPECT_EQ(again.error().message(), "peer is already configured");
      return node.logs.count("Dialing " + peer + " error:") >= 1 + kick;
    }));
  }
}

TEST(CoreLinks, ARestartedNeighbourIsRedialledAfterTheBackOff) {
  auto listener = std::make_unique<Node>();
  const std::string address = listener->address();
  Node dialler({"tcp://" + address});
  ASSERT_TRUE(eventually([&] { return dialler.connected() == 1; }));
  listener.reset();  // stops it: the link ends in order
  ASSERT_TRUE(dialler.logs.waitFor("Disconnected outbound:"));
  const auto states = dialler.core->Links().states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states[0].connected);

  // Back on the same port.
  Identity id;
  LogCapture logs;
  auto again = Core::New(id.certificate(), logs.log(), kPassword, {address}, {}, fastOptions());
  ASSERT_TRUE(again);
  EXPECT_TRUE(eventually([&] { return dialler.connected() == 1; }));
  EXPECT_EQ(dialler.logs.count("Connected outbound:"), 2u);
}

TEST(CoreLinks, PinnedKeysAndPasswordsDecideWhoLinks) {
  Node listener;
  char pinned[65];
  sodium_bin2hex(pinned, sizeof pinned, listener.id.publicKey.data(), 32);
  const std::string base = "tcp://" + listener.address();
  // A key pinned in 16 bytes is padded with zeros, and never matches.
  Node wrongPin({base + "?key=" + std::string(pinned).substr(0, 32)});
  Node rightPin({base + "?key=00&key=" + pinned});
  Node otherPassword({base}, fastOptions(), "another password of 32 bytes....");
  EXPECT_TRUE(eventually([&] { return rightPin.connected() == 1; }));
  ASSERT_TRUE(eventually([&] {
    const auto s = wrongPin.core->Links().states();
    return !s.empty() && s[0].error == "node public key does not match pinned keys";
  }));
  ASSERT_TRUE(eventually([&] {
    const auto s = otherPassword.core->Links().states();
    return !s.empty() && s[0].error == "password does not match remote side";
  }));
  EXPECT_EQ(wrongPin.connected(), 0u);
  EXPECT_EQ(otherPassword.connected(), 0u);
  // The listener pins nothing: it links the wrong pin's dialler too, who then hangs up.
  const auto inbound = [&](const Node& n) {
    return listener.logs.count(
        "Connected inbound: " + address::to_string(*address::AddrForKey(n.id.publicKey)) + "@");
  };
  EXPECT_EQ(inbound(rightPin), 1u);
  EXPECT_GE(inbound(wrongPin), 1u);
  EXPECT_EQ(inbound(otherPassword), 0u);
}

// Connections that send nothing or garbage cost at most the handshake's deadline, and only so
// many are handled at once; the listener goes on accepting real peers meanwhile and after.
TEST(CoreLinks, SilentAndGarbageConnectionsAreBoundedAndCut) {
  coreOptions options = fastOptions();
  options.links.handshakesPerListener = 2;
  Node node({}, options);
  boost::asio::io_context io;
  const auto split = *SplitHostPort(node.address());
  const tcp::endpoint target(boost::asio::ip::make_address(split.host),
                             static_cast<std::uint16_t>(std::stoi(split.port)));
  const auto open = [&] {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->connect(target);
    return socket;
  };
  // The node writes its handshake first, so a connection being handled gets 106 bytes at once.
  const auto greeted = [](tcp::socket& socket, std::chrono::milliseconds within) {
    socket.non_blocking(true);
    std::array<std::uint8_t, kHandshakeMessageSize> message{};
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + within;
    while (got < message.size() && std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      got += socket.read_some(boost::asio::buffer(message.data() + got, message.size() - got), ec);
      if (ec && ec != boost::asio::error::would_block) break;
      std::this_thread::sleep_for(5ms);
    }
    return got == message.size();
  };
  auto silent1 = open();
  auto silent2 = open();
  EXPECT_TRUE(greeted(*silent1, 2s));
  EXPECT_TRUE(greeted(*silent2, 2s));
  auto third = open();
  EXPECT_FALSE(greeted(*third, 200ms)) << "handled beyond the bound";
  // Once the silent ones time out, the third is handled; garbage from it ends it at once.
  EXPECT_TRUE(greeted(*third, 3s));
  const std::array<std::uint8_t, 6> garbage{1, 2, 3, 4, 5, 6};
  boost::asio::write(*third, boost::asio::buffer(garbage));
  third->non_blocking(false);
  std::array<std::uint8_t, 1> rest{};
  boost::system::error_code ec;
  third->read_some(boost::asio::buffer(rest), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
  // A real peer still links.
  Node peer({"tcp://" + node.address()});
  EXPECT_TRUE(eventually([&] { return peer.connected() == 1; }));
}

// IPv6 packets over two linked nodes: the first packet to an address waits for its key, and is
// sent from the path-notify hook, inside the core's actor, once the lookup finds the key.
TEST(CoreAdapter, CarriesIPv6PacketsAndSendsTheOneThatWaitedForItsKey) {
  Node a;
  Node b({"tcp://" + a.address()});
  ASSERT_TRUE(eventually([&] { return b.connected() == 1; }));
  ipv6rwc::CoreConn aConn(*a.core), bConn(*b.core);
  ipv6rwc::ReadWriteCloser aRwc(aConn), bRwc(bConn);

  std::vector<std::uint8_t> packet(40 + 100, 0x5a);
  packet[0] = 0x60;
  packet[4] = 0;
  packet[5] = 100;  // payload length
  packet[6] = 17;
  packet[7] = 64;
  const auto source = aRwc.Address(), dest = bRwc.Address();
  std::copy(source.begin(), source.end(), packet.begin() + 8);
  std::copy(dest.begin(), dest.end(), packet.begin() + 24);

  std::atomic<bool> got{false};
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(65535);
    if (auto n = bRwc.Read(buffer))
      received.assign(buffer.begin(), buffer.begin() + static_cast<long>(*n));
    got = true;
  });
  // A node takes in the answers to its session offers only while something reads from it, as the
  // TUN adapter always does.
  std::thread drain([&] {
    std::vector<std::uint8_t> buffer(65535);
    while (aRwc.Read(buffer)) {
    }
  });
  // The first write waits for the key and leaves from the hook; later ones repeat it in case it
  // was lost while paths settled.
  ASSERT_TRUE(aRwc.Write(packet));
  const bool arrived = eventually(
      [&] {
        if (!got) (void)aRwc.Write(packet);
        return got.load();
      },
      20s);
  (void)b.core->Close();
  (void)a.core->Close();
  reader.join();
  drain.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(received, packet);
}

TEST(CoreStop, LogsStoppingThenStoppedAndClosesTheListeners) {
  Node node;
  const auto split = *SplitHostPort(node.address());
  node.core->Stop();
  const auto lines = node.logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Stopped");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Stopping..."), lines.end());
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address(split.host),
                  static_cast<std::uint16_t>(std::stoi(split.port))},
                 ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_TRUE(node.core->ReadFrom(buffer).error().is(corbel::types::Error::ErrClosed));
  EXPECT_FALSE(node.core->WriteTo(buffer, node.id.publicKey));
}

}  // namespace
}  // namespace ostrelld::core
