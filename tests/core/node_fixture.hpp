// Node cores for tests: fresh identities, a logger whose lines a test can wait for, settings with
// short timers, nodes that listen and dial, a datagram exchange between two of them, and a scratch
// directory.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrelld/identity.hpp"
#include "cmd/ostrelld/keygen.hpp"
#include "corbel/types/logger.hpp"
#include "src/address/address.hpp"
#include "src/core/core.hpp"
#include "src/core/uri.hpp"
#include "tests/support/log_capture.hpp"

namespace ostrelld::core::testing {

using ostrelld::testing::LogCapture;
using ostrelld::testing::makeScratchDirectory;

using namespace std::chrono_literals;

inline constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";

// A fresh key pair with its TLS identity.
struct Identity {
  Identity() {
    auto key = program::GeneratePrivateKey();
    tls = program::GenerateSelfSignedCertificate(*key).value();
    publicKey = program::PublicKeyOfSeed(*key);
  }
  Certificate certificate() const { return {tls.certificate_der, "ed25519", tls.private_key}; }

  program::TlsIdentity tls;
  corbel::types::PublicKey publicKey{};
};

// Short timers: handshakes give up after half a second, back-off waits start at 40 ms, the
// routing layer runs ten times faster than real time.
inline coreOptions fastOptions() {
  coreOptions options;
  options.threads = 2;
  options.links.handshakeTimeout = 500ms;
  options.links.backoffUnit = 20ms;
  options.links.rateInterval = 100ms;
  // Tree and filter maintenance every 100 ms.
  options.routing.push_back(corbel::network::WithTimeScale(10));
  return options;
}

// Polls `condition` until it holds or `within` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A scratch directory for sockets and configuration files, removed with it.
struct TempDir {
  TempDir() : path(makeScratchDirectory("ostrelld-")) {}
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// A node on `listeners` (a free loopback TCP port by default), dialling `peers`.
struct Node {
  explicit Node(std::vector<std::string> peers = {}, coreOptions options = fastOptions(),
                std::string password = kPassword,
                std::vector<std::string> listeners = {"127.0.0.1:0"})
      : core(Core::New(id.certificate(), logs.log(), password, listeners, peers, options).value()) {
  }

  std::string address() { return core->Links().listenAddresses().at(0); }
  // Links whose handshake succeeded and that are still up (a link holds its connection from the
  // dial on, before the handshake, so the table alone cannot tell).
  std::size_t connected() const { return logs.count("Connected ") - logs.count("Disconnected "); }

  Identity id;
  LogCapture logs;
  std::unique_ptr<Core> core;
};

// Two nodes write a datagram to each other until each has read the other's, and check what came:
// a node answers a session's first message only once it has found a path back, which it looks
// for when it has something to send. Leaves both nodes closed (which ends a read still waiting).
inline void exchangeDatagrams(Core& first, Core& last) {
  struct end {
    Core& self;
    Core& other;
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> received;
    corbel::types::PublicKey sender{};
    std::atomic<bool> got{false};
  };
  end ends[] = {{first, last, {}, {}, {}, {}}, {last, first, {}, {}, {}, {}}};
  std::vector<std::thread> readers;
  for (auto& e : ends) {
    e.sent.resize(1200);
    randombytes_buf(e.sent.data(), e.sent.size());
    readers.emplace_back([&e] {
      std::array<std::uint8_t, 2000> buffer{};
      if (auto r = e.self.ReadFrom(buffer)) {
        e.received.assign(buffer.begin(), buffer.begin() + static_cast<long>(r->n));
        e.sender = r->from.key();
      }
      e.got = true;
    });
  }
  const bool arrived = eventually([&] {
    for (auto& e : ends) (void)e.self.WriteTo(e.sent, e.other.PublicKey());
    return ends[0].got && ends[1].got;
  });
  for (auto& e : ends) (void)e.self.Close();
  for (auto& reader : readers) reader.join();
  ASSERT_TRUE(arrived);
  for (const auto& e : ends) {
    EXPECT_EQ(e.received,
              e.other.PublicKey() == ends[0].self.PublicKey() ? ends[0].sent : ends[1].sent);
    EXPECT_EQ(e.sender, e.other.PublicKey());
  }
}

// The port of a "host:port" address.
inline std::string portOf(const std::string& address) {
  return SplitHostPort(address)->port;
}

// The hosts a listener on every address of the machine is given, in each family.
inline const std::vector<std::string> kEveryAddress = {"0.0.0.0", "[::]"};

// `server` is the listening end of a link dialled to 127.0.0.2 at `port`, a listener on every
// address: it tells that address, and what it sends reaches `client`, whose socket takes datagrams
// from no other address. `t` reads and writes the streams.
template <typename Loop, typename Stream>
void expectAnsweredFromTheAddressDialled(Loop& t, Stream& server, Stream& client,
                                         const std::string& port) {
  const std::string local = server.local_address();
  EXPECT_TRUE(local.find("127.0.0.2") != std::string::npos && local.ends_with(":" + port)) << local;
  const std::vector<std::uint8_t> data(100000, 7);
  ASSERT_TRUE(t.write(server, data));
  EXPECT_TRUE(t.read(client, data.size()).first == data);
}

// A loopback port that nothing listens on now.
inline std::string freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return std::to_string(probe.local_endpoint().port());
}

// Drops `leaver`, linked to `listener`, and expects the listener to log the end of that inbound
// link as orderly: "Disconnected inbound: <leaver's address>@…" without an error.
inline void expectOrderlyLeave(Node& listener, std::unique_ptr<Node>& leaver) {
  const std::string left =
      "Disconnected inbound: " + address::to_string(*address::AddrForKey(leaver->id.publicKey)) +
      "@";
  leaver.reset();
  ASSERT_TRUE(listener.logs.waitFor(left));
  const auto lines = listener.logs.lines();
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.starts_with(left); });
  EXPECT_EQ(line->find("; error:"), std::string::npos) << *line;
}

// Over `scheme` ("quic://"), two nodes link to a listener on `listen`: their links name `proto`,
// one leaves and the listener sees an orderly end, and datagrams cross with the other.
inline void expectTwoNodesLinkAndOneLeaves(const std::string& scheme, const std::string& listen,
                                           const coreOptions& options, const std::string& proto) {
  Node listener({}, options, kPassword, {listen});
  const std::string uri = scheme + listener.address();
  Node dialler({uri}, options);
  auto leaver = std::make_unique<Node>(std::vector{uri}, options);
  ASSERT_TRUE(eventually([&] { return dialler.connected() == 1 && leaver->connected() == 1; }));
  const auto states = dialler.core->Links().states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].linkProto, proto);

  expectOrderlyLeave(listener, leaver);
  exchangeDatagrams(*listener.core, *dialler.core);
}

}  // namespace ostrelld::core::testing
