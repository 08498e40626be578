// Node cores linked through SOCKS5 proxies. The real ones (microsocks, dante's server) run in a
// mount namespace of their own whose /etc/hosts names the target, which nothing else resolves: a
// link comes up only if the proxy was asked for the target by name. A fake proxy gives the bad
// answers, which must end in clear errors and retries, never in a hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/node_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace ostrelld::core {
namespace {

using namespace testing;
using ostrelld::testing::ChildProcess;
using ostrelld::testing::onPath;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Reserved for testing (RFC 6761): no resolver outside the proxies' namespace knows it.
constexpr const char* kTargetName = "ostrelld-target.test";

// A proxy program listening on 127.0.0.1:`port`, in a mount namespace where /etc/hosts also names
// kTargetName as 127.0.0.1. Needs root.
class ResolvingProxy {
 public:
  ResolvingProxy(const TempDir& dir, const std::string& port, std::vector<std::string> command)
      : process_(withHosts(dir, std::move(command))) {
    ready_ = eventually([&] {
      asio::io_context io;
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect(
          {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))}, ec);
      return !ec;
    });
  }
  bool ready() const { return ready_; }

 private:
  static std::vector<std::string> withHosts(const TempDir& dir, std::vector<std::string> command) {
    const auto hosts = dir.path / "hosts";
    std::ofstream(hosts) << std::ifstream("/etc/hosts").rdbuf() << "\n127.0.0.1 " << kTargetName
                         << "\n";
    std::vector<std::string> argv = {
        "unshare",     "--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
        hosts.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  ChildProcess process_;
  bool ready_ = false;
};

// Why the real proxies cannot run here, or nothing.
std::string proxiesUnavailable() {
  if (geteuid() != 0) return "a mount namespace for the proxies' hosts file needs root";
  for (const char* program : {"unshare", "microsocks", "danted"}) {
    if (!onPath(program)) return std::string(program) + " is not installed";
  }
  if (ChildProcess({"unshare", "--mount", "true"}).finish() != 0) return "no mount namespace here";
  return {};
}

std::string danteConfig(const TempDir& dir, const std::string& port) {
  const auto path = dir.path / "danted.conf";
  std::ofstream(path) << "logoutput: " << (dir.path / "danted.log").string() << "\n"
                      << "internal: 127.0.0.1 port = " << port << "\n"
                      << "external: 127.0.0.1\n"
                      << "clientmethod: none\n"
                      << "socksmethod: none\n"
                      << "user.privileged: root\n"
                      << "user.unprivileged: nobody\n"
                      << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                      << "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n";
  return path.string();
}

// Each proxy carries a link to a node known to it only by name, and datagrams cross it both ways;
// a password, here with an escaped '@', reaches the proxy decoded and no log line.
TEST(SocksLinks, PeersLinkThroughRealProxiesThatResolveTheTarget) {
  if (const auto why = proxiesUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const struct {
    std::string name;
    std::string scheme;
    std::string listen;  // the target node's listener
    std::string userinfo;
    std::function<std::vector<std::string>(const TempDir&, const std::string&)> command;
  } cases[] = {
      {"microsocks", "socks", "127.0.0.1:0", "",
       [](const TempDir&, const std::string& port) {
         return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", port};
       }},
      {"microsocks with a password", "socks", "127.0.0.1:0", "user:p%40ss@",
       [](const TempDir&, const std::string& port) {
         return std::vector<std::string>{"microsocks", "-i",   "127.0.0.1", "-p",  port,
                                         "-u",         "user", "-P",        "p@ss"};
       }},
      {"danted", "socks", "127.0.0.1:0", "",
       [](const TempDir& dir, const std::string& port) {
         return std::vector<std::string>{"danted", "-f", danteConfig(dir, port), "-p",
                                         (dir.path / "danted.pid").string()};
       }},
      {"microsocks to a TLS listener", "sockstls", "tls://127.0.0.1:0", "",
       [](const TempDir&, const std::string& port) {
         return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", port};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string proxyPort = freePort();
    ResolvingProxy proxy(dir, proxyPort, c.command(dir, proxyPort));
    ASSERT_TRUE(proxy.ready()) << "the proxy did not start";
    Node target({}, fastOptions(), kPassword, {c.listen});
    const std::string uri = c.scheme + "://" + c.userinfo + "127.0.0.1:" + proxyPort + "/" +
                            kTargetName + ":" + portOf(target.address()) + "/ignored";
    Node dialler({uri});
    ASSERT_TRUE(eventually([&] { return dialler.connected() == 1 && target.connected() == 1; }))
        << dialler.core->Links().states().at(0).error.value_or("");
    EXPECT_EQ(dialler.core->Links().states().at(0).linkProto,
              c.scheme == "socks" ? "SOCKS" : "SOCKSTLS");
    exchangeDatagrams(*target.core, *dialler.core);
    for (const auto& line : dialler.logs.lines()) EXPECT_EQ(line.find("p@ss"), std::string::npos);
  }
}

// Every line that shows a URI hides its password: dial errors, the link listing, listeners that
// cannot start, URIs that cannot be parsed. A SOCKS listener is refused as an unknown scheme, and
// a SOCKS URI without a target fails before any proxy is asked.
TEST(SocksLinks, PasswordsNeverReachALogLine) {
  if (!onPath("microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const std::string proxyPort = freePort();
  ChildProcess proxy(
      {"microsocks", "-i", "127.0.0.1", "-p", proxyPort, "-u", "user", "-P", "right"});
  const std::string proxied = "socks://user:wrong@127.0.0.1:" + proxyPort;
  const std::string peer = proxied + "/" + kTargetName + ":9";
  Node node({peer, "socks://user:wrong@[::1", "socks://127.0.0.1:" + proxyPort}, fastOptions(),
            kPassword, {"127.0.0.1:0", proxied + "/a:1", "sockstls://127.0.0.1:1/a:1"});
  const std::string hidden = "socks://user:xxxxx@127.0.0.1:" + proxyPort;
  EXPECT_TRUE(node.logs.waitFor("Dialing " + hidden + "/" + kTargetName +
                                    ":9 error: socks5: proxy refused the user name and password "
                                    "(status 2)",
                                2))
      << "the proxy was not asked, or not again";
  EXPECT_EQ(node.logs.count("Failed to start listener \"" + hidden + "/a:1\": link schema unknown"),
            1u);
  EXPECT_EQ(node.logs.count(
                "Failed to start listener \"sockstls://127.0.0.1:1/a:1\": link schema unknown"),
            1u);
  EXPECT_EQ(node.logs.count("Unable to parse peering URI: parse \"socks://user:xxxxx@[::1\""), 1u);
  bool listed = false, noTarget = false;
  for (const auto& s : node.core->Links().states()) {
    listed |= s.info.uri == hidden + "/" + kTargetName + ":9";
    noTarget |= s.error == "socks5: no target: the URI's path must name host:port";
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(noTarget);
  for (const auto& line : node.logs.lines()) EXPECT_EQ(line.find("wrong"), std::string::npos);
}

// Answers the greeting with `greeting`, then the connect request with `reply`; then closes the
// connection, or holds it open and silent.
class FakeProxy {
 public:
  FakeProxy(Bytes greeting, Bytes reply, bool hold)
      : greeting_(std::move(greeting)), reply_(std::move(reply)), hold_(hold) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeProxy() {
    io_.stop();
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::size_t connections() const { return connections_; }

 private:
  using Socket = std::shared_ptr<tcp::socket>;

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      ++connections_;
      answer(std::make_shared<tcp::socket>(std::move(socket)), greeting_, &FakeProxy::request);
      accept();
    });
  }
  // Reads what the client sends (each message comes in one piece on loopback), then writes `with`.
  void answer(Socket socket, const Bytes& with, void (FakeProxy::*next)(Socket)) {
    auto read = std::make_shared<std::array<std::uint8_t, 512>>();
    socket->async_read_some(asio::buffer(*read), [this, socket, read, &with, next](
                                                     boost::system::error_code ec, std::size_t) {
      if (ec) return;
      asio::async_write(
          *socket, asio::buffer(with),
          [this, socket, next](boost::system::error_code, std::size_t) { (this->*next)(socket); });
    });
  }
  void request(Socket socket) {
    if (reply_.empty()) return end(socket);
    answer(socket, reply_, &FakeProxy::end);
  }
  void end(Socket socket) {
    if (hold_) {
      held_.push_back(socket);
    } else {
      socket->close();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  const Bytes greeting_, reply_;
  const bool hold_;
  std::vector<Socket> held_;
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

TEST(SocksLinks, BadProxiesGiveClearErrorsAndAreRetried) {
  const Bytes ok{5, 0};
  const struct {
    std::string name;
    Bytes greeting, reply;
    bool hold;
    std::string error;
  } cases[] = {
      {"garbage",
       {'H', 'T', 'T', 'P', '/', '1', '.', '0', ' ', '4', '0', '0'},
       {},
       false,
       "socks5: proxy answered the greeting with version 72, not 5"},
      {"a short reply",
       ok,
       {5, 0, 0, 1, 127, 0},
       false,
       "socks5: short reply: the proxy closed the connection"},
      {"an unknown address type",
       ok,
       {5, 0, 0, 9, 1, 2, 3, 4, 5, 6},
       false,
       "socks5: proxy's reply has unknown address type 9"},
      {"a huge domain length, then the end",
       ok,
       {5, 0, 0, 3, 255, 'a', 'b'},
       false,
       "socks5: short reply: the proxy closed the connection"},
      {"a refusal",
       ok,
       {5, 5, 0, 1, 0, 0, 0, 0, 0, 0},
       false,
       "socks5: proxy could not connect: connection refused (5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy(c.greeting, c.reply, c.hold);
    Node node({"socks://" + proxy.address() + "/" + kTargetName + ":9"});
    ASSERT_TRUE(eventually([&] {
      const auto s = node.core->Links().states();
      return proxy.connections() >= 2 && !s.empty() && s[0].error == c.error;
    })) << node.logs.lines().back();
    EXPECT_EQ(node.connected(), 0u);
  }
}

// A proxy that stalls costs the proxy time-out, and never holds up a node that stops.
TEST(SocksLinks, AStalledNegotiationEndsAtItsDeadlineOrWhenTheNodeStops) {
  FakeProxy stalling({5, 0}, {5, 0, 0, 3, 255, 'a'}, true);
  const std::string uri = "socks://" + stalling.address() + "/" + kTargetName + ":9";
  coreOptions options = fastOptions();
  options.links.proxyTimeout = 200ms;
  Node timed({uri}, options);
  ASSERT_TRUE(eventually([&] {
    const auto s = timed.core->Links().states();
    return stalling.connections() >= 2 && !s.empty() &&
           s[0].error ==
               "socks5: the proxy at " + stalling.address() + " did not answer within 200ms";
  }));

  FakeProxy silent({}, {}, true);
  options.links.proxyTimeout = std::chrono::hours(1);
  Node stopped({"socks://" + silent.address() + "/" + kTargetName + ":9"}, options);
  ASSERT_TRUE(eventually([&] { return silent.connections() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  stopped.core->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace ostrelld::core
