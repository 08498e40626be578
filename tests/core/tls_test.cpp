// Node cores linked over tls://, and the TLS transport against the openssl command-line tools: what
// the listener accepts and presents, what the dialler offers, and what a peer that is no TLS peer
// at all costs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/address/address.hpp"
#include "tests/core/node_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace ostrelld::core {
namespace {

using namespace testing;
using ostrelld::testing::ChildProcess;
using tcp = boost::asio::ip::tcp;

constexpr const char* kTlsListen = "tls://127.0.0.1:0";

bool haveOpenssl() {
  static const bool found = ChildProcess::available("openssl", "version");
  return found;
}

// The public key of the first certificate in `text` (PEM), if it is an Ed25519 key.
std::optional<corbel::types::PublicKey> ed25519KeyOfCertificate(const std::string& text) {
  const auto begin = text.find("-----BEGIN CERTIFICATE-----");
  if (begin == std::string::npos) return std::nullopt;
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data() + begin, static_cast<int>(text.size() - begin)), BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  corbel::types::PublicKey raw{};
  std::size_t size = raw.size();
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
    return std::nullopt;
  }
  return raw;
}

tcp::endpoint endpointOf(const std::string& address) {
  const auto split = *SplitHostPort(address);
  return {boost::asio::ip::make_address(split.host),
          static_cast<std::uint16_t>(std::stoi(split.port))};
}

// A listener and three diallers: one links and datagrams cross both ways inside TLS; one links and
// stops, which the listener sees as an orderly end (a closed socket, no TLS closing alert); one
// with another password is refused by the link handshake, not by TLS.
TEST(TlsLinks, DatagramsCrossAndAWrongPasswordFailsInTheLinkHandshake) {
  Node listener({}, fastOptions(), kPassword, {kTlsListen});
  const std::string uri = "tls://" + listener.address();
  Node dialler({uri});
  auto leaver = std::make_unique<Node>(std::vector{uri});
  Node stranger({uri}, fastOptions(), "another password of 32 bytes....");
  ASSERT_TRUE(eventually([&] { return dialler.connected() == 1 && leaver->connected() == 1; }));
  const auto states = dialler.core->Links().states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].linkProto, "TLS");

  expectOrderlyLeave(listener, leaver);

  ASSERT_TRUE(eventually([&] {
    const auto s = stranger.core->Links().states();
    return !s.empty() && s[0].error == "password does not match remote side";
  }));
  EXPECT_EQ(stranger.logs.count("Dialing "), 0u) << "the TLS handshake itself failed";
  exchangeDatagrams(*listener.core, *dialler.core);
}

// openssl s_client against a node's listener: TLS 1.2 is refused; TLS 1.3 is accepted with the
// node's own Ed25519 key in the certificate, no client certificate asked for and no ALPN chosen
// even though one is offered.
TEST(TlsListener, RefusesTls12AndPresentsTheNodeKeyOverTls13) {
  if (!haveOpenssl()) GTEST_SKIP() << "openssl is not installed";
  Node node({}, fastOptions(), kPassword, {kTlsListen});
  const struct {
    const char* version;
    bool accepted;
  } cases[] = {{"-tls1_2", false}, {"-tls1_3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ChildProcess client({"openssl", "s_client", "-connect", node.address(), c.version, "-alpn",
                         "6007", "-showcerts", "-trace"});
    const int status = client.finish();
    const std::string& out = client.output();
    if (!c.accepted) {
      EXPECT_NE(status, 0) << out;
      EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
    EXPECT_NE(out.find("No ALPN negotiated"), std::string::npos) << out;
    EXPECT_EQ(out.find("CertificateRequest"), std::string::npos) << out;
    EXPECT_EQ(ed25519KeyOfCertificate(out), node.id.publicKey) << out;
  }
}

// How a raw connection ends once the node gives up on it: end of stream or a reset, or timed_out
// when it is still open after `within`.
boost::system::error_code endOf(tcp::socket& socket, std::chrono::milliseconds within) {
  socket.non_blocking(true);
  const auto until = std::chrono::steady_clock::now() + within;
  std::array<std::uint8_t, 256> answer{};  // whatever comes first (an alert, say) is dropped
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(answer), ec);
    if (ec && ec != boost::asio::error::would_block) return ec;
    std::this_thread::sleep_for(5ms);
  }
  return boost::asio::error::timed_out;
}

// A node dialling openssl s_server, which offers only TLS 1.2 and a certificate for another name:
// TLS comes up with the name from `sni=` and ALPN "6007" offered, and the node's link handshake
// arrives through it; the link then fails only for want of the server's handshake.
TEST(TlsDial, RunsTheLinkHandshakeOverTls12WithAnyCertificate) {
  if (!haveOpenssl()) GTEST_SKIP() << "openssl is not installed";
  const TempDir dir;
  const std::string key = dir.path / "key.pem", cert = dir.path / "cert.pem";
  ChildProcess made({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=another.name", "-days", "1",
                     "-keyout", key, "-out", cert});
  ASSERT_EQ(made.finish(), 0) << made.output();
  ChildProcess server({"openssl", "s_server", "-tls1_2", "-accept", "0", "-cert", cert, "-key", key,
                       "-alpn", "6007", "-trace"});
  // "ACCEPT [::]:40827"
  const auto accepting = server.waitForLine("ACCEPT ");
  ASSERT_TRUE(accepting) << server.output();
  const std::string port = accepting->substr(accepting->rfind(':') + 1);

  Node node({"tls://127.0.0.1:" + port + "?sni=sni.test"}, fastOptions(), kPassword, {});
  // The link handshake's preamble, as s_server prints what it reads.
  EXPECT_TRUE(server.waitFor(std::string("\x06\x00\x00\x07", 4))) << server.output();
  EXPECT_NE(server.output().find("ALPN protocols advertised by the client: 6007"),
            std::string::npos);
  EXPECT_NE(server.output().find(".sni.test"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    const auto s = node.core->Links().states();
    return !s.empty() && s[0].error && s[0].error->find("timed out") != std::string::npos;
  })) << node.core->Links().states().at(0).error.value_or("no error");
  EXPECT_EQ(node.logs.count("Dialing "), 0u) << "the TLS handshake failed";
}

// A server that takes the TCP connection (the kernel's backlog does) but never answers the
// ClientHello: the dial gives up after the handshake time-out, logs it, and tries again.
TEST(TlsDial, GivesUpOnAServerThatNeverAnswers) {
  boost::asio::io_context io;
  const tcp::acceptor silent(io, endpointOf("127.0.0.1:0"));
  const std::string uri = "tls://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  Node node({uri}, fastOptions(), kPassword, {});
  EXPECT_TRUE(
      node.logs.waitFor("Dialing " + uri + " error: tls handshake: Connection timed out", 2));
}

// Raw TCP peers of a TLS listener: one that speaks no TLS at all ends at once with the TLS error;
// one that stops inside its first TLS message is cut off by the link handshake's deadline. Each
// error is logged as a link's, and the listener goes on linking real peers.
TEST(TlsListener, GarbageAndAStalledHandshakeEndOnlyTheirConnection) {
  Node node({}, fastOptions(), kPassword, {kTlsListen});
  node.logs.log().enable(corbel::types::LogLevel::debug);
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"no TLS", "GET / HTTP/1.1\r\n\r\n", "(SSL routines)"},
      // A handshake record of 512 bytes, of which only its first message's header comes.
      {"half a ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9), "timed out"},
  };
  boost::asio::io_context io;
  std::size_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket(io);
    socket.connect(endpointOf(node.address()));
    boost::asio::write(socket, boost::asio::buffer(c.bytes));
    const auto ec = endOf(socket, 5s);
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec;
    ASSERT_TRUE(node.logs.waitFor("Link ", ++errors));
    const auto lines = node.logs.lines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& l) { return l.starts_with("Link "); });
    EXPECT_NE(last->find(c.error), std::string::npos) << *last;
  }
  Node peer({"tls://" + node.address()});
  EXPECT_TRUE(eventually([&] { return peer.connected() == 1; }));
}

}  // namespace
}  // namespace ostrelld::core
