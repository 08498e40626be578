// The TUN adapter and device against the kernel. The whole binary moves into a network namespace
// of its own before the first test, so nothing here touches the host's interfaces; without root or
// /dev/net/tun every test is skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/ipv6rwc/ipv6rwc.hpp"
#include "src/tun/netlink_linux.hpp"
#include "src/tun/tun_adapter.hpp"
#include "src/tun/tun_device.hpp"
#include "tests/tun/adapter_fixture.hpp"

namespace ostrelld::tun {
namespace {

// Why the tests cannot run here; empty when they can.
std::string& skipReason() {
  // Written once by the environment before the first test, then read by the fixture's SetUp for
  // every test.
  static std::string reason;
  return reason;
}

class namespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The first obstacle found becomes the reason, and the later steps are not tried. Entering a
    // network namespace affects the calling thread and the threads it starts afterwards, so this
    // must happen before a test starts one. A new namespace has its loopback interface down, hence
    // the last step.
    if (::geteuid() != 0) {
      skipReason() = "needs root";
    } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      skipReason() = "needs /dev/net/tun";
    } else if (::unshare(CLONE_NEWNET) != 0) {
      skipReason() = std::string("cannot enter a new network namespace: ") + std::strerror(errno);
    } else if (Status up = netlink::SetUp(static_cast<int>(::if_nametoindex("lo"))); !up) {
      skipReason() = "cannot bring up lo: " + up.error().message();
    }
  }
};

// The variable exists only for its initialiser, which registers the environment before main runs
// the tests. GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new namespaceEnvironment);

// What a shell command prints.
std::string shell(const std::string& command) {
  std::string out;
  // If no shell can be started the result is empty, so a caller's search for text fails as an
  // ordinary expectation.
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The MTU `ip` reports for an interface; 0 when it reports none.
std::uint32_t mtuOf(const std::string& name) {
  const std::string line = shell("ip -o link show dev " + name);
  const auto at = line.find(" mtu ");
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(line.substr(at + 5)));
}

bool eventually(const std::function<bool()>& condition) {
  // The condition is tried before the clock is looked at, so one that already holds returns at
  // once; otherwise it is tried again about every 10 ms for five seconds.
  for (auto until = std::chrono::steady_clock::now() + 5s; !condition();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// 0 when there is no such interface: real indexes start at 1, so the tests use 0 to mean absent.
int indexOf(const char* name) {
  return static_cast<int>(::if_nametoindex(name));
}

sockaddr_in6 socketAddress(const Address& addr, std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  // The address bytes are already in network order; only the port needs converting.
  std::memcpy(&sa.sin6_addr, addr.data(), addr.size());
  return sa;
}

class udpSocket {
 public:
  udpSocket() : fd_(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // A receive gives up after five seconds, so a lost datagram fails the test instead of hanging
    // it.
    const timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~udpSocket() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  udpSocket(const udpSocket&) = delete;
  udpSocket& operator=(const udpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class TunTest : public AdapterTest {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  }
  Result<std::unique_ptr<TunAdapter>> start(ipv6rwc::ReadWriteCloser& rwc,
                                            corbel::types::Logger& log, bool disabled) override {
    return TunAdapter::New(rwc, log, disabled);
  }
  std::uint32_t interfaceMTU() override { return mtuOf(kName); }
  bool interfaceExists() override { return indexOf(kName) != 0; }
};

TEST_F(TunTest, CarriesPacketsBothWaysUntilStopped) {
  FakeNode node(self);
  ipv6rwc::ReadWriteCloser rwc(node);
  // Must follow the construction of rwc: the node's hook is empty until it is set, and calling an
  // empty std::function throws. It announces the peer whose key the datagram sent below must be
  // addressed to.
  node.notify(peer);
  auto started = TunAdapter::New(rwc, log.log(), false);
  ASSERT_TRUE(started) << started.error().message();
  auto tun = std::move(*started);
  closeNodeFirst closing{node};
  const std::vector<std::string> setUp = {"Waiting for TUN to come up", "Setting up address",
                                          "TUN is set up successfully"};
  // The whole log is compared here and again at the end, so a line added during traffic or
  // shutdown would fail the test.
  EXPECT_EQ(log.lines(), setUp);
  EXPECT_EQ(tun->Name(), kName);
  EXPECT_EQ(rwc.MTU(), 65535u);

  const std::string link = shell("ip -o link show dev ostrell0");
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 65535 "), std::string::npos) << link;
  const std::string addr = shell("ip -6 -o addr show dev ostrell0 scope global");
  EXPECT_NE(addr.find("inet6 " + address::to_string(selfAddr) + "/7 "), std::string::npos) << addr;

  // Host to overlay: the /7 route leads a socket's datagram into the interface.
  udpSocket out;
  const sockaddr_in6 to = socketAddress(peerAddr, 9999);
  constexpr std::string_view kOut = "to the overlay";
  ASSERT_EQ(::sendto(out.fd(), kOut.data(), kOut.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(kOut.size()))
      << std::strerror(errno);
  const auto sent = node.written([&](const FakeNode::Write& w) {
    // The kernel may send packets of its own into the interface, so the match is narrow. The
    // payload starts after 40 bytes of IPv6 header and 8 of UDP, which makes 48 + 14 = 62 bytes in
    // all; byte 6 is the IPv6 next-header field.
    return w.datagram.size() == 48 + kOut.size() && w.datagram[6] == IPPROTO_UDP &&
           std::equal(kOut.begin(), kOut.end(), w.datagram.begin() + 48);
  });
  ASSERT_TRUE(sent) << "nothing reached the node core";
  EXPECT_EQ(sent->to, peer);
  // The destination address fills bytes 24 to 39 of the IPv6 header.
  EXPECT_TRUE(std::equal(peerAddr.begin(), peerAddr.end(), sent->datagram.begin() + 24));

  // Overlay to host.
  udpSocket in;
  // The zero address is the IPv6 wildcard, so the socket accepts datagrams for port 7000 on any
  // local address.
  const sockaddr_in6 bound = socketAddress(Address{}, 7000);
  ASSERT_EQ(::bind(in.fd(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  constexpr std::string_view kIn = "from the overlay";
  // The kernel drops an IPv6 UDP datagram with a wrong checksum, so delivery also depends on the
  // one udpPacket computes.
  node.queue(udpPacket(peerAddr, selfAddr, 5555, 7000, kIn), peer);
  std::array<char, 128> buf{};
  sockaddr_in6 from{};
  socklen_t fromLength = sizeof from;
  const ssize_t n = ::recvfrom(in.fd(), buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
  ASSERT_EQ(n, static_cast<ssize_t>(kIn.size())) << std::strerror(errno);
  EXPECT_EQ(std::string_view(buf.data(), kIn.size()), kIn);
  EXPECT_EQ(std::memcmp(&from.sin6_addr, peerAddr.data(), peerAddr.size()), 0);
  EXPECT_EQ(ntohs(from.sin6_port), 5555);

  // Stop removes the interface; the loops then end without a word.
  EXPECT_TRUE(tun->Stop());
  EXPECT_TRUE(eventually([] { return indexOf(kName) == 0; }));
  EXPECT_EQ(tun->Name(), "");
  // ReadFrom blocks until the node is closed, so this has to come before the adapter is destroyed.
  node.close();
  tun.reset();
  EXPECT_EQ(log.lines(), setUp);
}

TEST_F(TunTest, InterfaceMtuFollowsTheNodeWithinWhatIPv6Needs) {
  interfaceMtuFollowsTheNodeWithinWhatIPv6Needs();
}

// An interface of the same name held by someone else makes creation fail.
TEST_F(TunTest, CreationIsRetriedOnceAfterThreeSeconds) {
  for (const bool releasedInTime : {true, false}) {
    SCOPED_TRACE(releasedInTime ? "released during the wait" : "held throughout");
    ostrelld::testing::LogCapture lines;
    FakeNode node(self);
    ipv6rwc::ReadWriteCloser rwc(node);
    // Takes the name first, so that the adapter's first attempt is bound to fail.
    auto holder = CreateTUN(kName, 1500);
    ASSERT_TRUE(holder) << holder.error().message();
    std::thread release;
    if (releasedInTime) {
      release = std::thread([&] {
        std::this_thread::sleep_for(1s);  // after the first attempt, before the second
        (void)(*holder)->Close();
      });
    }

    const auto began = std::chrono::steady_clock::now();
    auto started = TunAdapter::New(rwc, lines.log(), false);
    closeNodeFirst closing{node};
    // New itself waits out the pause between its attempts, so even the successful case takes at
    // least three seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
    // Joined before the assertions below, since one of them may return early and destroying a
    // joinable thread ends the process.
    if (release.joinable()) release.join();
    const auto all = lines.lines();
    ASSERT_GE(all.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(all[0].rfind("Error creating TUN: '", 0), 0u) << all[0];
    EXPECT_EQ(all[0].back(), '\'');
    EXPECT_EQ(all[1], "Trying again");
    if (releasedInTime) {
      ASSERT_TRUE(started) << started.error().message();
      EXPECT_EQ(all.back(), "TUN is set up successfully");
      EXPECT_TRUE((*started)->Stop());
    } else {
      ASSERT_FALSE(started);
      // The second failure is returned to the caller and not logged, which leaves two lines; its
      // text must equal that of the first.
      EXPECT_EQ(all.size(), 2u);
      EXPECT_EQ(all[0], "Error creating TUN: '" + started.error().message() + "'");
    }
  }
}

TEST_F(TunTest, DisabledCreatesNothingAndDropsWhatArrives) {
  disabledCreatesNothingAndDropsWhatArrives();
}

TEST_F(TunTest, DeviceIsConfiguredOverNetlinkAndCloseReleasesAReader) {
  auto created = CreateTUN("ostrelltest0", 1500);
  ASSERT_TRUE(created) << created.error().message();
  Device& dev = **created;
  const int index = indexOf("ostrelltest0");
  ASSERT_NE(index, 0);
  EXPECT_NE(shell("ip -o link show dev ostrelltest0").find(",UP"), std::string::npos);

  const auto deviceMTU = [&dev] {
    const auto mtu = dev.MTU();
    return mtu ? *mtu : 0;
  };
  for (const std::uint32_t mtu : {1420u, 1500u}) {
    ASSERT_TRUE(dev.SetMTU(mtu));
    EXPECT_EQ(mtuOf("ostrelltest0"), mtu);
    EXPECT_EQ(deviceMTU(), mtu);
  }
  // The set-up repeats the MTU the device already gave the interface: an operator's MTU set in
  // between stands.
  ASSERT_TRUE(netlink::SetMTU(index, 1400));
  ASSERT_TRUE(dev.SetMTU(1500));
  EXPECT_EQ(mtuOf("ostrelltest0"), 1400u);
  EXPECT_EQ(deviceMTU(), 1400u);
  // The kernel's refusals reach the caller.
  EXPECT_FALSE(dev.SetMTU(65536));
  EXPECT_FALSE(netlink::SetMTU(index + 1000, 1500));

  for (int twice = 0; twice < 2; ++twice) ASSERT_TRUE(dev.SetAddress({selfAddr, 7}));
  const std::string addr = shell("ip -6 -o addr show dev ostrelltest0 scope global");
  EXPECT_NE(addr.find("inet6 " + address::to_string(selfAddr) + "/7 "), std::string::npos) << addr;

  std::promise<Result<std::size_t>> read;
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(2000);
    const std::span<std::uint8_t> buffers[] = {buffer};
    std::size_t sizes[1];
    // Anything the kernel sends on its own (router solicitations) is read past.
    for (;;) {
      auto got = dev.Read(buffers, sizes, 80);
      if (!got) {
        read.set_value(std::move(got));
        return;
      }
    }
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(dev.Close());
  auto outcome = read.get_future();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  reader.join();
  const auto got = outcome.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Error::ErrClosed)) << got.error().message();
  EXPECT_EQ(indexOf("ostrelltest0"), 0);
  std::vector<std::uint8_t> packet(120);
  const std::span<std::uint8_t> buffers[] = {packet};
  const auto written = dev.Write(buffers, 80);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(Error::ErrClosed));
}

// One packet the kernel refuses (not IPv6) costs the host none of the others in its batch.
TEST_F(TunTest, DeviceWritesPastAPacketTheKernelRefuses) {
  auto created = CreateTUN("ostrelltest2", 1500);
  ASSERT_TRUE(created) << created.error().message();
  Device& dev = **created;
  ASSERT_TRUE(dev.SetAddress({selfAddr, 7}));
  udpSocket in;
  const sockaddr_in6 bound = socketAddress(selfAddr, 7001);
  ASSERT_EQ(::bind(in.fd(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0)
      << std::strerror(errno);

  Bytes refused = udpPacket(peerAddr, selfAddr, 5555, 7001, "refused");
  refused[0] = 0x50;
  std::vector<Bytes> storage;
  for (const Bytes& packet : {udpPacket(peerAddr, selfAddr, 5555, 7001, "first"), refused,
                              udpPacket(peerAddr, selfAddr, 5555, 7001, "second")}) {
    Bytes buffer(80, 0);
    buffer.insert(buffer.end(), packet.begin(), packet.end());
    storage.push_back(std::move(buffer));
  }
  const std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  // The kernel takes packets for the address once its local route is in place, a moment later.
  const std::string localRoute = "local " + address::to_string(selfAddr) + " dev ostrelltest2";
  ASSERT_TRUE(eventually(
      [&] { return shell("ip -6 route show table local").find(localRoute) != std::string::npos; }));
  const auto written = dev.Write(buffers, 80);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("writing to the TUN device"), std::string::npos)
      << written.error().message();

  std::vector<std::string> received;
  for (int i = 0; i < 2; ++i) {
    std::array<char, 64> buf{};
    const ssize_t n = ::recv(in.fd(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    received.emplace_back(buf.data(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(dev.Close());
}

// The loop's form of reading: packets arrive on the loop's threads without a thread of their own,
// a batch holds what was waiting, and Close ends a pending read and removes the interface.
TEST_F(TunTest, DeviceReadsOnTheLoopUntilClosed) {
  auto created = CreateTUN("ostrelltest1", 1500);
  ASSERT_TRUE(created) << created.error().message();
  Device& dev = **created;
  ASSERT_NE(dev.OnLoop(), nullptr);
  ASSERT_TRUE(dev.SetAddress({selfAddr, 7}));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2000));
  const std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(buffers.size());
  // The next read's outcome, with the payloads of the UDP datagrams it brought.
  const auto readOnce = [&] {
    std::promise<Result<std::size_t>> outcome;
    dev.OnLoop()->AsyncRead(io, buffers, sizes, 80, [&](Result<std::size_t> got) {
      EXPECT_TRUE(io.get_executor().running_in_this_thread());
      outcome.set_value(std::move(got));
    });
    auto future = outcome.get_future();
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
  };

  udpSocket out;
  const sockaddr_in6 to = socketAddress(peerAddr, 9999);
  const std::vector<std::string> sent = {"first", "second", "third"};
  for (const std::string& payload : sent) {
    ASSERT_EQ(::sendto(out.fd(), payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
  }
  std::vector<std::string> received;
  // Anything the kernel sends on its own (router solicitations) is read past.
  while (received.size() < sent.size()) {
    const auto got = readOnce();
    ASSERT_TRUE(got) << got.error().message();
    for (std::size_t i = 0; i < *got; ++i) {
      const auto packet = buffers[i].subspan(80, sizes[i]);
      if (packet.size() > 48 && packet[6] == IPPROTO_UDP) {
        received.emplace_back(packet.begin() + 48, packet.end());
      }
    }
  }
  EXPECT_EQ(received, sent);

  std::promise<Result<std::size_t>> pending;
  dev.OnLoop()->AsyncRead(io, buffers, sizes, 80,
                          [&](Result<std::size_t> got) { pending.set_value(std::move(got)); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(dev.Close());
  auto outcome = pending.get_future();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  const auto got = outcome.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Error::ErrClosed)) << got.error().message();
  EXPECT_TRUE(eventually([] { return indexOf("ostrelltest1") == 0; }));
  const auto later = readOnce();
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(Error::ErrClosed));

  work.reset();
  loop.join();
}

}  // namespace
}  // namespace ostrelld::tun
