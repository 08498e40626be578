// Node cores linked over unix:// sockets: two peers on one listener, and the listener's socket
// file: one left behind by a node that died is taken over, a live listener's or a file that is no
// socket never is, and a listener removes its own when it stops.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "src/address/address.hpp"
#include "tests/core/node_fixture.hpp"

namespace ostrelld::core {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string overlayAddress(const Node& node) {
  return address::to_string(*address::AddrForKey(node.id.publicKey));
}

// Datagrams between the two diallers cross the listener, so both links are up at once: their
// connections have entries of their own in its table.
TEST(UnixLinks, TwoPeersOnOneListenerCarryDatagrams) {
  TempDir dir;
  const std::string path = (dir.path / "hub.sock").string();
  Node hub({}, fastOptions(), kPassword, {"unix://" + path});
  EXPECT_EQ(hub.address(), path);
  EXPECT_TRUE(hub.logs.waitFor("UNIX listener started on " + path));
  Node a({"unix://" + path}), b({"unix://" + path});
  ASSERT_TRUE(
      eventually([&] { return hub.connected() == 2 && a.connected() == 1 && b.connected() == 1; }));
  // A dialling socket has no name: its process and its socket stand for it.
  const std::string self = "pid " + std::to_string(getpid()) + " socket ";
  EXPECT_EQ(
      a.logs.count("Connected outbound: " + overlayAddress(hub) + "@" + path + ", source " + self),
      1u);
  EXPECT_EQ(hub.logs.count("Connected inbound: " + overlayAddress(a) + "@" + self), 1u);
  exchangeDatagrams(*a.core, *b.core);
}

TEST(UnixLinks, OnlyAStaleSocketFileIsTakenOver) {
  TempDir dir;
  const std::string path = (dir.path / "node.sock").string();
  // What a node killed before it could clean up leaves behind: a socket file nothing accepts on.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::strncpy(name.sun_path, path.c_str(), sizeof name.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&name), sizeof name), 0);
    close(fd);
  }
  ASSERT_TRUE(fs::is_socket(path));
  const std::string uri = "unix://" + path;
  auto first = std::make_unique<Node>(std::vector<std::string>{}, fastOptions(), kPassword,
                                      std::vector{uri});
  EXPECT_TRUE(first->logs.waitFor("UNIX listener started on " + path));

  const std::string taken = ": Address already in use";
  Node second({}, fastOptions(), kPassword, {uri});
  EXPECT_EQ(
      second.logs.count("Failed to start listener \"" + uri + "\": listen unix " + path + taken),
      1u);
  Node dialler({uri});
  EXPECT_TRUE(eventually([&] { return dialler.connected() == 1; })) << "the live one was removed";

  first.reset();
  EXPECT_FALSE(fs::exists(path)) << "a stopped listener left its socket file";

  const std::string plain = (dir.path / "plain").string();
  std::ofstream(plain) << "kept";
  Node third({}, fastOptions(), kPassword, {"unix://" + plain});
  EXPECT_EQ(third.logs.count("listen unix " + plain + taken), 1u);
  std::string content;
  std::ifstream(plain) >> content;
  EXPECT_EQ(content, "kept");
}

}  // namespace
}  // namespace ostrelld::core
