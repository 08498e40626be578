// Node cores linked over WebSocket, with real software on the other side where users meet it:
// python3-websockets as a client of our listener, nginx ending TLS in front of it (wss), tinyproxy
// as the HTTP proxy of a dial. Raw sockets bring what no decent client sends: huge or slow
// requests, bad frames, floods, foreign Origin headers.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/core/handshake.hpp"
#include "src/core/http_proxy.hpp"
#include "src/core/ws_origin.hpp"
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

constexpr const char* kPython = "/usr/bin/python3";

bool accepting(const std::string& port) {
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))},
                ec);
  return !ec;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

// A blocking loopback connection whose reads give up after `timeout`.
struct RawClient {
  explicit RawClient(const std::string& address, std::chrono::milliseconds timeout = 5s) {
    const auto split = *SplitHostPort(address);
    boost::system::error_code ec;
    socket.connect(
        {asio::ip::make_address(split.host), static_cast<std::uint16_t>(std::stoi(split.port))},
        ec);
    connected = !ec;
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool send(std::string_view data) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  bool send(const Bytes& data) {
    return send(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  // The answer's head, up to the blank line; what came until an error otherwise.
  std::string head() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos) {
      boost::system::error_code ec;
      if (socket.read_some(asio::buffer(&c, 1), ec) != 1) break;
      got.push_back(c);
    }
    return got;
  }
  // True once the server has ended the connection (end of stream or reset); false when the read
  // time-out passed first.
  bool closedByServer() {
    std::array<char, 4096> buffer{};
    for (;;) {
      boost::system::error_code ec;
      socket.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
      if (ec) return true;
    }
  }

  asio::io_context io;
  tcp::socket socket{io};
  bool connected = false;
};

std::string upgradeRequest(const std::string& host, const std::string& extra = {},
                           const std::string& protocols = "6007") {
  std::string request = "GET / HTTP/1.1\r\nHost: " + host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  if (!protocols.empty()) request += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
  return request + extra + "\r\n";
}

std::string statusOf(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

coreOptions wsOptions() {
  auto options = fastOptions();
  options.links.wsRequestTimeout = 300ms;
  options.links.wsHeaderLimit = 4096;
  options.links.wsUpgradesPerListener = 8;
  return options;
}

// --- rules without a network ---------------------------------------------------------------------

TEST(WsOrigin, PatternsAreCaseInsensitiveGlobsOverHostOrSchemeAndHost) {
  EXPECT_TRUE(originPatternMatches("*.example.org", "a.example.org"));
  EXPECT_TRUE(originPatternMatches("*.example.org", "a.b.example.org"));
  EXPECT_FALSE(originPatternMatches("*.example.org", "example.org"));
  EXPECT_TRUE(originPatternMatches("host?:80", "host1:80"));
  EXPECT_FALSE(originPatternMatches("https://*", "http://a"));
  EXPECT_TRUE(originPatternMatches("https://*", "https://a"));
  EXPECT_FALSE(originPatternMatches("*", "a/b"));

  const URI uri = *URI::Parse("ws://[::]:1?origin=HTTPS://Good.Example&origin=&origin=*.ok.test");
  const auto options = wsAcceptOptionsFrom(uri);
  ASSERT_EQ(options.originPatterns,
            (std::vector<std::string>{"HTTPS://Good.Example", "*.ok.test"}));
  EXPECT_FALSE(options.anyOrigin);
  EXPECT_EQ(checkOrigin(options, "", "h"), std::nullopt);
  EXPECT_EQ(checkOrigin(options, "https://good.example", "h"), std::nullopt);
  EXPECT_NE(checkOrigin(options, "http://good.example", "h"), std::nullopt);
  EXPECT_EQ(checkOrigin(options, "http://a.OK.test", "h"), std::nullopt);
  EXPECT_NE(checkOrigin(options, "http://a.ok.test:8080", "h"), std::nullopt);
  EXPECT_EQ(checkOrigin(options, "http://H:1", "h:1"), std::nullopt);
  EXPECT_EQ(checkOrigin(options, "http://evil.test", "h"),
            "request Origin \"http://evil.test\" is not authorized for Host \"h\"");
  EXPECT_EQ(checkOrigin(options, "null", "h"),
            "request Origin \"null\" is not a valid URL with a host");

  const auto open = wsAcceptOptionsFrom(*URI::Parse("ws://[::]:1?origin=a&origin=*&origin=b"));
  EXPECT_TRUE(open.anyOrigin);
  EXPECT_TRUE(open.originPatterns.empty());
  EXPECT_EQ(checkOrigin(open, "http://evil.test", "h"), std::nullopt);
}

TEST(WsProxy, EnvironmentChoosesTheProxyAndNoProxyExempts) {
  const proxyEnvironment env{"127.0.0.1:3128", "http://u:p%40ss@proxy.test:8080",
                             "skip.test, 10.0.0.0/8 [::1]:99 .inner.test"};
  auto plain = proxyFor(env, false, "peer.test", "192.0.2.1", 1);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->host, "127.0.0.1");
  EXPECT_EQ((*plain)->port, "3128");
  EXPECT_EQ((*plain)->authorization, "");
  auto secure = proxyFor(env, true, "peer.test", "192.0.2.1", 1);
  ASSERT_TRUE(secure && *secure);
  EXPECT_EQ((*secure)->host, "proxy.test");
  EXPECT_EQ((*secure)->authorization, "Basic dTpwQHNz");  // u:p@ss
  EXPECT_EQ((*secure)->text.find("p%40ss"), std::string::npos);
  EXPECT_FALSE(proxyFor(env, false, "skip.test", "192.0.2.1", 1));
  EXPECT_FALSE(proxyFor(env, false, "a.SKIP.test", "192.0.2.1", 1));
  EXPECT_TRUE(proxyFor(env, false, "noskip.test", "192.0.2.1", 1));
  EXPECT_FALSE(proxyFor(env, false, "peer.test", "10.1.2.3", 1));
  EXPECT_FALSE(proxyFor(env, false, "x.inner.test", "192.0.2.1", 1));
  EXPECT_FALSE(proxyFor(env, false, "peer.test", "::1", 99));
  EXPECT_TRUE(proxyFor(env, false, "peer.test", "::1", 98));
  EXPECT_FALSE(proxyFor({"", "", ""}, false, "peer.test", "192.0.2.1", 1));
  EXPECT_FALSE(proxyFor({"127.0.0.1:1", "", "*"}, false, "peer.test", "192.0.2.1", 1));
  auto socks = proxyFor({"socks5://127.0.0.1:1", "", ""}, false, "peer.test", "192.0.2.1", 1);
  ASSERT_TRUE(socks);
  EXPECT_FALSE(*socks);
  EXPECT_EQ(socks->error().message(), "proxy scheme \"socks5\" not supported");
}

// --- links ---------------------------------------------------------------------------------------

// Two nodes over ws://, the dialled URI with a path and a query; datagrams cross both ways.
TEST(WsLinks, TwoNodesLinkWithAPathAndAQuery) {
  Node listener({}, wsOptions(), kPassword, {"ws://127.0.0.1:0/some/path"});
  Node dialler({"ws://127.0.0.1:" + portOf(listener.address()) + "/some/path?x=1&y=two"},
               wsOptions());
  ASSERT_TRUE(eventually([&] { return dialler.connected() == 1 && listener.connected() == 1; }))
      << dialler.core->Links().states().at(0).error.value_or("");
  EXPECT_EQ(dialler.core->Links().states().at(0).linkProto, "WS");
  EXPECT_EQ(listener.logs.count("WS listener started on 127.0.0.1:"), 1u);
  exchangeDatagrams(*listener.core, *dialler.core);
}

// What a dial sends: the URI's path and query as the target, the host name as written in the URI
// as Host, the subprotocol "6007"; a refusal reads as a clear dial error.
TEST(WsLinks, TheUpgradeRequestCarriesPathQueryAndHostName) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  std::string request;
  std::thread server([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    char c;
    while (request.find("\r\n\r\n") == std::string::npos &&
           socket.read_some(asio::buffer(&c, 1)) == 1) {
      request.push_back(c);
    }
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: "
                                                 "0\r\nConnection: close\r\n\r\n")));
  });
  const std::string uri = "ws://localhost:" + port + "/some/path?x=1&y=two";
  Node dialler({uri}, wsOptions(), kPassword, {});
  server.join();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /some/path?x=1&y=two HTTP/1.1");
  EXPECT_NE(request.find("\r\nHost: localhost\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nSec-WebSocket-Protocol: 6007\r\n"), std::string::npos) << request;
  EXPECT_TRUE(dialler.logs.waitFor("Dialing ws://localhost:" + port +
                                   "/some/path error: failed to WebSocket dial: expected handshake "
                                   "response status code 101 but got 404"));
}

TEST(WsLinks, AWssListenerIsRefused) {
  Node node({}, wsOptions(), kPassword, {"wss://127.0.0.1:0"});
  EXPECT_EQ(node.logs.count("Failed to start listener \"wss://127.0.0.1:0\": WSS listener not "
                            "supported, use WS listener behind reverse proxy instead"),
            1u);
}

// --- python3-websockets against our listener
// ------------------------------------------------------

std::string pythonUnavailable() {
  if (ChildProcess({kPython, "-c", "import websockets"}).finish() != 0) {
    return "python3-websockets is not installed";
  }
  return {};
}

TEST(WsLinks, APythonClientWithoutTheSubprotocolIsClosedWith1008) {
  if (const auto why = pythonUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Node node({}, wsOptions(), kPassword, {"ws://127.0.0.1:0"});
  for (const char* mode : {"noproto", "otherproto"}) {
    SCOPED_TRACE(mode);
    ChildProcess client({kPython, OSTRELLD_WS_CLIENT, mode, "ws://" + node.address() + "/"});
    EXPECT_EQ(client.waitForLine("closed "), "1008 client must speak the 6007 subprotocol")
        << client.output();
    EXPECT_EQ(client.finish(), 0) << client.output();
  }
  EXPECT_EQ(node.connected(), 0u);
}

TEST(WsLinks, APythonClientSendingTextIsClosedWith1003) {
  if (const auto why = pythonUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Node node({}, wsOptions(), kPassword, {"ws://127.0.0.1:0"});
  ChildProcess client({kPython, OSTRELLD_WS_CLIENT, "text", "ws://" + node.address() + "/"});
  EXPECT_EQ(client.waitForLine("subprotocol "), "6007") << client.output();
  EXPECT_EQ(client.waitForLine("got "), "bytes 106") << client.output();
  EXPECT_EQ(client.waitForLine("closed "),
            "1003 unexpected frame type read (expected MessageBinary): MessageText")
      << client.output();
  EXPECT_EQ(client.finish(), 0) << client.output();
}

// The client side of the link handshake from Python, its message cut into four binary messages at
// odd places: the node takes the link; closing the node closes the WebSocket with 1000.
TEST(WsLinks, APythonClientCompletesTheLinkHandshake) {
  if (const auto why = pythonUnavailable(); !why.empty()) GTEST_SKIP() << why;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  std::array<std::uint8_t, 32> publicKey{};
  std::array<std::uint8_t, 64> secret{};
  crypto_sign_seed_keypair(publicKey.data(), secret.data(), seed.data());
  version_metadata meta{Bytes(publicKey.begin(), publicKey.end())};
  const auto message = meta.encode(
      secret, std::span(reinterpret_cast<const std::uint8_t*>(kPassword), std::strlen(kPassword)));
  ASSERT_TRUE(message);
  ASSERT_EQ(message->size(), 106u);

  Node node({}, wsOptions(), kPassword, {"ws://127.0.0.1:0"});
  ChildProcess client(
      {kPython, OSTRELLD_WS_CLIENT, "handshake", "ws://" + node.address() + "/", hex(*message)});
  EXPECT_EQ(client.waitForLine("handshake "), "060000070064004b0020") << client.output();
  EXPECT_TRUE(node.logs.waitFor("Connected inbound: ")) << client.output();
  (void)node.core->Close();
  EXPECT_EQ(client.waitForLine("closed "), "1000 ") << client.output();
  EXPECT_EQ(client.finish(), 0) << client.output();
}

// --- nginx and tinyproxy -------------------------------------------------------------------------

// nginx ends TLS (a self-signed certificate) in front of a ws listener; a node dials wss:// to it,
// with the server name from sni=.
TEST(WsLinks, ANodeDialsWssThroughNginx) {
  if (!onPath("nginx") || !onPath("openssl")) GTEST_SKIP() << "nginx or openssl is not installed";
  TempDir dir;
  const auto at = [&](const char* name) { return (dir.path / name).string(); };
  ASSERT_EQ(ChildProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                          "/CN=localhost", "-keyout", at("key.pem"), "-out", at("cert.pem")})
                .finish(),
            0);
  Node listener({}, wsOptions(), kPassword, {"ws://127.0.0.1:0"});
  const std::string port = freePort();
  std::ofstream(at("nginx.conf"))
      << "master_process off;\npid " << at("nginx.pid") << ";\nerror_log " << at("error.log")
      << ";\nevents {}\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << at("body") << ";\n  proxy_temp_path " << at("proxy")
      << ";\n  fastcgi_temp_path " << at("fastcgi") << ";\n  uwsgi_temp_path " << at("uwsgi")
      << ";\n  scgi_temp_path " << at("scgi") << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_certificate " << at("cert.pem") << ";\n    ssl_certificate_key " << at("key.pem")
      << ";\n    location /ostrelld {\n      proxy_pass http://" << listener.address() << ";\n"
      << "      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
      << "      proxy_set_header Connection \"upgrade\";\n      proxy_set_header Host $host;\n"
      << "      proxy_read_timeout 1h;\n      proxy_buffering off;\n    }\n  }\n}\n";
  ChildProcess nginx({"nginx", "-p", dir.path.string(), "-e", at("error.log"), "-c",
                      at("nginx.conf"), "-g", "daemon off;"});
  ASSERT_TRUE(eventually([&] { return accepting(port); })) << nginx.output();
  Node dialler({"wss://127.0.0.1:" + port + "/ostrelld?sni=localhost"}, wsOptions());
  ASSERT_TRUE(eventually([&] { return dialler.connected() == 1 && listener.connected() == 1; }))
      << dialler.core->Links().states().at(0).error.value_or("");
  EXPECT_EQ(dialler.core->Links().states().at(0).linkProto, "WSS");
  exchangeDatagrams(*listener.core, *dialler.core);
}

// tinyproxy, named by http_proxy, carries a ws link through CONNECT; a destination no_proxy names
// is dialled directly even though the proxy named is dead.
TEST(WsLinks, ANodeDialsWsThroughTinyproxy) {
  if (!onPath("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  TempDir dir;
  Node listener({}, wsOptions(), kPassword, {"ws://127.0.0.1:0"});
  const std::string proxyPort = freePort();
  const auto conf = (dir.path / "tinyproxy.conf").string();
  std::ofstream(conf) << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 600\n"
                      << "Allow 127.0.0.1\nConnectPort " << portOf(listener.address())
                      << "\nMaxClients 20\nLogLevel Connect\n";
  ChildProcess proxy({"tinyproxy", "-d", "-c", conf});
  ASSERT_TRUE(eventually([&] { return accepting(proxyPort); })) << proxy.output();

  const std::string peer = "ws://127.0.0.1:" + portOf(listener.address()) + "/";
  // The transports read the environment when the node starts.
  setenv("http_proxy", ("http://127.0.0.1:" + proxyPort).c_str(), 1);
  Node dialler({peer}, wsOptions());
  setenv("http_proxy", ("http://127.0.0.1:" + freePort()).c_str(), 1);
  setenv("NO_PROXY", "localhost,127.0.0.1", 1);
  Node direct({peer}, wsOptions());
  unsetenv("http_proxy");
  unsetenv("NO_PROXY");

  ASSERT_TRUE(eventually([&] { return dialler.connected() == 1 && direct.connected() == 1; }))
      << dialler.core->Links().states().at(0).error.value_or("");
  EXPECT_TRUE(proxy.waitFor("CONNECT 127.0.0.1:" + portOf(listener.address()))) << proxy.output();
  // The link's far end is the proxy.
  EXPECT_EQ(dialler.logs.count("@127.0.0.1:" + proxyPort + ", source"), 1u);
  EXPECT_EQ(direct.logs.count("@127.0.0.1:" + portOf(listener.address()) + ", source"), 1u);
  (void)direct.core->Close();
  exchangeDatagrams(*listener.core, *dialler.core);
}

// --- origins -------------------------------------------------------------------------------------

TEST(WsLinks, OriginPatternsDecideWhichPagesMayUpgrade) {
  Node patterns({}, wsOptions(), kPassword,
                {"ws://127.0.0.1:0?origin=http://good.example&origin=*.ok.test"});
  Node any({}, wsOptions(), kPassword, {"ws://127.0.0.1:0?origin=*"});
  Node same({}, wsOptions(), kPassword, {"ws://127.0.0.1:0"});
  const struct {
    Node* node;
    std::string origin;  // empty: no Origin header
    std::string host;    // empty: the listener's address
    bool upgraded;
  } cases[] = {
      {&patterns, "", "", true},
      {&patterns, "http://good.example", "", true},
      {&patterns, "https://good.example", "", false},
      {&patterns, "http://a.ok.test", "", true},
      {&patterns, "http://a.ok.test:8080", "", false},
      {&patterns, "http://evil.test", "", false},
      {&any, "http://evil.test", "", true},
      {&any, "null", "", true},
      {&same, "", "", true},
      {&same, "http://evil.test", "", false},
      {&same, "http://LOCALHOST:1234", "localhost:1234", true},
      {&same, "http://localhost:1234", "localhost:1235", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " for " + c.host);
    RawClient client(c.node->address());
    ASSERT_TRUE(client.connected);
    const std::string host = c.host.empty() ? c.node->address() : c.host;
    ASSERT_TRUE(
        client.send(upgradeRequest(host, c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n")));
    const auto head = client.head();
    EXPECT_EQ(statusOf(head),
              c.upgraded ? "HTTP/1.1 101 Switching Protocols" : "HTTP/1.1 403 Forbidden")
        << head;
  }
}

// --- bad input -----------------------------------------------------------------------------------

// A masked client frame: FIN, `opcode`, the payload.
Bytes clientFrame(std::uint8_t opcode, const Bytes& payload) {
  const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  Bytes frame;
  frame.reserve(2 + mask.size() + payload.size());
  frame.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  frame.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  for (std::uint8_t m : mask) frame.push_back(m);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
  return frame;
}

// Each bad request or frame ends its own connection soon; the listener serves a good peer after.
TEST(WsLinks, BadRequestsAndFramesEndOnlyTheirConnections) {
  Node node({}, wsOptions(), kPassword, {"ws://127.0.0.1:0"});
  const auto started = std::chrono::steady_clock::now();
  {
    SCOPED_TRACE("a huge header");
    RawClient client(node.address());
    client.send(upgradeRequest(node.address(), "X-Big: " + std::string(64 << 10, 'a') + "\r\n"));
    EXPECT_TRUE(client.closedByServer());
  }
  {
    SCOPED_TRACE("a slowloris request");
    RawClient client(node.address());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n");
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      std::this_thread::sleep_for(50ms);
      closed = !client.send("X-Slow: 1\r\n");
    }
    EXPECT_TRUE(closed || client.closedByServer());
  }
  const struct {
    std::string name;
    Bytes frame;
  } frames[] = {
      {"a reserved opcode", clientFrame(0x3, {1, 2, 3})},
      {"an unmasked frame", Bytes{0x82, 0x03, 1, 2, 3}},
      {"a length in 16 bits below 126", Bytes{0x82, 0x80 | 126, 0x00, 0x05, 1, 2, 3, 4, 0, 0, 0}},
      {"a length with the top bit set",
       Bytes{0x82, 0x80 | 127, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 0}},
      {"a control frame too long", clientFrame(0x9, Bytes(126, 0))},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    RawClient client(node.address());
    client.send(upgradeRequest(node.address()));
    ASSERT_EQ(statusOf(client.head()), "HTTP/1.1 101 Switching Protocols");
    client.send(f.frame);
    EXPECT_TRUE(client.closedByServer());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

  SCOPED_TRACE("a good peer after");
  Node peer({"ws://" + node.address()}, wsOptions());
  EXPECT_TRUE(eventually([&] { return peer.connected() == 1 && node.connected() == 1; }));
}

// A flood of connections that never finish their request: each is cut off after the request
// time-out, no more than the limit are in their upgrade at once, and a good peer gets through once
// the flood has drained.
TEST(WsLinks, AFloodOfUpgradeAttemptsDrains) {
  Node node({}, wsOptions(), kPassword, {"ws://127.0.0.1:0"});
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 64; ++i) {
    flood.push_back(std::make_unique<RawClient>(node.address(), 10s));
    flood.back()->send("GET / HTTP/1.1\r\n");
  }
  const auto started = std::chrono::steady_clock::now();
  std::size_t closed = 0;
  for (auto& client : flood) closed += client->closedByServer() ? 1 : 0;
  EXPECT_EQ(closed, flood.size());
  // 64 connections, 8 at a time, 300 ms each: about 2.4 s.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  flood.clear();
  Node peer({"ws://" + node.address()}, wsOptions());
  EXPECT_TRUE(eventually([&] { return peer.connected() == 1 && node.connected() == 1; }));
}

}  // namespace
}  // namespace ostrelld::core
