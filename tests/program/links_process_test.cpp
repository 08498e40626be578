// Several real ostrelld processes linking over TCP on 127.0.0.1 and over a UNIX socket: the link
// log lines from both ends, losing and regaining a neighbour, the password and pinned-key checks,
// bad URIs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/program/node_process.hpp"

namespace ostrelld::program_test {
namespace {

using namespace std::chrono_literals;

// Each expected line comes within milliseconds on an idle machine.
constexpr auto kLinkWait = 5s;

std::string tcp(const std::string& port) {
  return "tcp://127.0.0.1:" + port;
}

// A port nothing listens on now, for a node that must keep its port across a restart.
std::string freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), size), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

// The port of the node's TCP listener, from the line that reports it started.
std::string listenerPort(Node& node) {
  constexpr std::string_view kStarted = "TCP listener started on 127.0.0.1:";
  const auto started = node.await(kStarted, Clock::now() + kLinkWait);
  EXPECT_TRUE(started) << "no listener";
  return started ? started->substr(kStarted.size()) : std::string();
}

// "Connected outbound: <peer address>@127.0.0.1:<remote>, source 127.0.0.1:<local>" and its kin.
std::string linkLine(std::string_view event, std::string_view direction, const Keys& peer,
                     const std::string& remote_port, const std::string& local_port) {
  return std::string(event) + " " + std::string(direction) + ": " + peer.ipv6 +
         "@127.0.0.1:" + remote_port + ", source 127.0.0.1:" + local_port;
}

// One end of a link: the node, its keys and which of its links with the same peer is meant.
struct End {
  Node& node;
  const Keys& keys;
  std::size_t nth = 1;
};

// Checks that both ends log the link that `dialer` made to `listener` on `port` and returns the
// dialer's local port.
std::string expectLinked(End dialer, End listener, const std::string& port) {
  const auto deadline = Clock::now() + kLinkWait;
  const std::string outbound =
      "Connected outbound: " + listener.keys.ipv6 + "@127.0.0.1:" + port + ", source 127.0.0.1:";
  const auto line = dialer.node.await(outbound, deadline, dialer.nth);
  EXPECT_TRUE(line) << "no " << outbound;
  if (!line) return {};
  const std::string local = line->substr(outbound.size());
  EXPECT_EQ(
      listener.node.await("Connected inbound: " + dialer.keys.ipv6 + "@", deadline, listener.nth),
      linkLine("Connected", "inbound", dialer.keys, local, port));
  return local;
}

// Checks that `node` logged the end of a link, with or without the error that ended it.
void expectDisconnected(Node& node, const std::string& expected) {
  const auto line = node.await(expected, Clock::now() + kLinkWait);
  ASSERT_TRUE(line) << "no " << expected;
  const std::string error = line->substr(expected.size());
  EXPECT_TRUE(error.empty() || error.starts_with("; error: ")) << *line;
}

class LinksProcessTest : public TempDirTest {};

// A <- B <- C, each arrow a dial. B dies and comes back on the same port: A sees B dial again at
// once, C redials after its back-off. SIGINT and SIGTERM both stop the nodes in order.
TEST_F(LinksProcessTest, LineOfThreeRelinksWhenTheMiddleNodeReturns) {
  const Keys a = generate(), b = generate(), c = generate();
  Node node_a({write("a.yaml", nodeConfig(a, {tcp("0")}, {}))});
  const std::string port_a = listenerPort(node_a);
  const std::string port_b = freePort();
  const std::string config_b = write("b.yaml", nodeConfig(b, {tcp(port_b)}, {tcp(port_a)}));
  std::optional<Node> node_b(std::in_place, std::vector{config_b});
  ASSERT_EQ(listenerPort(*node_b), port_b);
  Node node_c({write("c.yaml", nodeConfig(c, {}, {tcp(port_b)}))});

  const std::string ba = expectLinked({*node_b, b}, {node_a, a}, port_a);
  const std::string cb = expectLinked({node_c, c}, {*node_b, b}, port_b);
  ASSERT_FALSE(HasFailure());

  node_b->signal(SIGKILL);
  EXPECT_EQ(node_b->wait(), -1);
  expectDisconnected(node_a, linkLine("Disconnected", "inbound", b, ba, port_a));
  expectDisconnected(node_c, linkLine("Disconnected", "outbound", b, port_b, cb));
  const auto lost = Clock::now();

  node_b.emplace(std::vector{config_b});
  EXPECT_EQ(listenerPort(*node_b), port_b);
  expectLinked({*node_b, b}, {node_a, a, 2}, port_a);
  expectLinked({node_c, c, 2}, {*node_b, b}, port_b);
  // The first wait after a link that was up is 2 s; the margin is for the log reading.
  EXPECT_GE(Clock::now() - lost, 1500ms);

  node_a.signal(SIGINT);
  node_b->signal(SIGTERM);
  node_c.signal(SIGINT);
  for (Node* node : {&node_a, &*node_b, &node_c}) expectStoppedInOrder(*node);
}

// Dialers that differ from A in password or in the key they expect of it: only the ones that
// agree with A link. Each runs beside the others.
TEST_F(LinksProcessTest, OnlyTheRightPasswordAndPinnedKeyLink) {
  const Keys a = generate(), stranger = generate();
  Node node_a({write("a.yaml", nodeConfig(a, {tcp("0")}, {}))});
  const std::string port_a = listenerPort(node_a);
  const struct {
    const char* name;
    const char* password;
    std::string query;
    bool links;
    bool inbound;  // A logs the link as it pins no key, even when the dialer drops it
  } cases[] = {
      {"same password", kPassword, "", true, true},
      {"same password, A's key pinned", kPassword, "?key=" + a.public_hex, true, true},
      {"other password", "fedcba9876543210fedcba9876543210", "", false, false},
      {"same password, another key pinned", kPassword, "?key=" + stranger.public_hex, false, true},
  };
  std::vector<Keys> keys;
  std::vector<std::unique_ptr<Node>> dialers;
  for (const auto& d : cases) {
    keys.push_back(generate());
    const std::string config = nodeConfig(keys.back(), {}, {tcp(port_a) + d.query}, d.password);
    dialers.push_back(std::make_unique<Node>(
        std::vector{write("dialer" + std::to_string(dialers.size()) + ".yaml", config)}));
  }

  // Those that never link are given the same few seconds from the start, together.
  const auto quiet_until = Clock::now() + 3s;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Node& dialer = *dialers[i];
    if (cases[i].links) {
      expectLinked({dialer, keys[i]}, {node_a, a}, port_a);
      continue;
    }
    const auto outbound = dialer.await("Connected", quiet_until);
    EXPECT_FALSE(outbound) << *outbound;
    const auto inbound = node_a.await("Connected inbound: " + keys[i].ipv6 + "@", quiet_until);
    EXPECT_EQ(inbound.has_value(), cases[i].inbound);
  }

  node_a.signal(SIGTERM);
  for (auto& dialer : dialers) dialer->signal(SIGTERM);
  expectStoppedInOrder(node_a);
  for (auto& dialer : dialers) expectStoppedInOrder(*dialer);
}

// A node listening on a UNIX socket is killed, which leaves its socket file behind: started again,
// it takes the file over and its peer links again; stopped in order, it removes the file.
TEST_F(LinksProcessTest, UnixListenerRestartsOverItsOwnStaleSocketFile) {
  const Keys a = generate(), b = generate();
  const std::string path = (dir_ / "a.sock").string();
  const std::string started = "UNIX listener started on " + path;
  const std::string linked = "Connected outbound: " + a.ipv6 + "@" + path + ", source pid ";
  const std::string config_a = write("a.yaml", nodeConfig(a, {"unix://" + path}, {}));
  std::optional<Node> node_a(std::in_place, std::vector{config_a});
  ASSERT_TRUE(node_a->await(started, Clock::now() + kLinkWait));
  Node node_b({write("b.yaml", nodeConfig(b, {}, {"unix://" + path}))});
  ASSERT_TRUE(node_b.await(linked, Clock::now() + kLinkWait));

  node_a->signal(SIGKILL);
  EXPECT_EQ(node_a->wait(), -1);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  node_a.emplace(std::vector{config_a});
  EXPECT_TRUE(node_a->await(started, Clock::now() + kLinkWait));
  // After the back-off wait of 2 s that follows a link that was up.
  EXPECT_TRUE(node_b.await(linked, Clock::now() + kLinkWait, 2));
  EXPECT_TRUE(node_a->await("Connected inbound: " + b.ipv6 + "@pid ", Clock::now() + kLinkWait));

  node_a->signal(SIGTERM);
  node_b.signal(SIGTERM);
  expectStoppedInOrder(*node_a);
  expectStoppedInOrder(node_b);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A URI that cannot be used is logged and skipped; the ones after it still start.
TEST_F(LinksProcessTest, BadUrisAreLoggedAndSkipped) {
  const Keys keys = generate();
  Node node({write("node.yaml",
                   nodeConfig(keys, {"tcp://[::1", tcp("0")}, {"foo://127.0.0.1:1", tcp("1")}))});
  const auto deadline = Clock::now() + kLinkWait;
  const std::string expected_lines[] = {
      "Unable to configure peering: link schema unknown",
      "Invalid listener URI \"tcp://[::1\" specified, ignoring",
      "Dialing tcp://127.0.0.1:1 error: ",
      "TCP listener started on 127.0.0.1:",
      "Your public key is " + keys.public_hex,
  };
  for (const auto& expected : expected_lines) {
    EXPECT_TRUE(node.await(expected, deadline)) << "no " << expected;
  }
  node.signal(SIGTERM);
  expectStoppedInOrder(node);
}

}  // namespace
}  // namespace ostrelld::program_test
