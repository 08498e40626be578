// The node: its keys and network password, the TLS identity the TLS-based transports present, the
// end-to-end encrypted packet connection, and the link manager with the configured peers and
// listeners. Towards its user it is a datagram socket addressed by public key.
//
// `New`, `Stop`, `ReadFrom` and `WriteTo` block and are for threads outside the loop; the node
// runs its own loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/actor/actor.hpp"
#include "corbel/actor/context.hpp"
#include "corbel/actor/loop.hpp"
#include "corbel/encrypted/config.hpp"
#include "corbel/encrypted/packet_conn.hpp"
#include "corbel/types/logger.hpp"
#include "src/core/links.hpp"

namespace ostrelld::core {

// The node's TLS certificate and its private key, borrowed for `New`.
struct Certificate {
  std::span<const std::uint8_t> certificate;  // DER
  std::string_view keyAlgorithm;              // "ed25519" for the keys this node uses
  std::span<const std::uint8_t> privateKey;   // the seed, then the public key
};

// The TLS identity held for the TLS-based transports: the certificate and key they present, and
// the rules (TLS 1.3 at least, every peer accepted: a link's peer is proven by its handshake).
struct tlsConfig {
  tlsConfig() = default;
  tlsConfig(const tlsConfig&) = delete;
  tlsConfig& operator=(const tlsConfig&) = delete;
  ~tlsConfig();
  std::vector<std::uint8_t> certificate;      // DER
  std::array<std::uint8_t, 64> privateKey{};  // wiped with the node
};

struct coreOptions {
  unsigned threads = 0;  // loop threads; 0: corbel::actor::loopThreads()
  linkSettings links;
  corbel::encrypted::sessionConfig sessions;
  // Added after the node's own routing options (e.g. a time scale for tests).
  std::vector<corbel::network::Option> routing;
};

class Core {
 public:
  using readResult = corbel::encrypted::PacketConn::readResult;
  using datagram = corbel::network::PacketConn::datagram;
  using PathNotify = std::function<void(const corbel::types::PublicKey&)>;

  // Peers and listeners without a scheme are TCP; one that fails is logged and skipped.
  static corbel::types::Result<std::unique_ptr<Core>> New(const Certificate& cert,
                                                          corbel::types::Logger& log,
                                                          const std::string& pswd,
                                                          const std::vector<std::string>& listeners,
                                                          const std::vector<std::string>& peers,
                                                          coreOptions options = {});
  // Stops the node if it still runs.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The next datagram from any node, cut to `buffer`; empty datagrams are skipped.
  corbel::types::Result<readResult> ReadFrom(std::span<std::uint8_t> buffer);
  // Also from the path-notify hook, where it does not wait.
  corbel::types::Result<std::size_t> WriteTo(std::span<const std::uint8_t> datagram,
                                             std::span<const std::uint8_t> address);
  // Batches of datagrams whose buffers change hands (see the session layer).
  corbel::types::Result<std::size_t> ReadBatch(std::span<datagram> into);
  corbel::types::Result<std::size_t> WriteBatch(std::span<datagram> batch);
  // The same for callers on the loop, which never wait: `done` runs on the loop, and a write pauses
  // the actor `from` while the session layer is behind.
  void asyncReadBatch(std::span<datagram> into, corbel::encrypted::batchHandler done) {
    conn_->asyncReadBatch(into, std::move(done));
  }
  corbel::types::Result<std::size_t> asyncWriteBatch(corbel::actor::Actor& from,
                                                     std::span<datagram> batch) {
    return conn_->asyncWriteBatch(from, batch);
  }
  boost::asio::io_context& io() { return loop_.io(); }
  // The largest datagram to write: the session layer's less one, at most 65535.
  std::uint64_t MTU() const;
  void SetPathNotify(PathNotify hook);
  void SendLookup(std::span<const std::uint8_t> partialKey) { conn_->SendLookup(partialKey); }
  // Logs "Stopping...", closes listeners, links and the packet connection, logs "Stopped".
  void Stop();
  corbel::types::Status Close() { return conn_->Close(); }

  const corbel::types::PublicKey& PublicKey() const { return public_; }
  links& Links() { return *links_; }
  corbel::encrypted::PacketConn& Conn() { return *conn_; }
  const tlsConfig& TLS() const { return tls_; }

 private:
  Core(corbel::types::Logger& log, unsigned threads);
  void doPathNotify(const corbel::types::PublicKey& key);
  void _close();

  // First: destroyed last, and stopped (joined) before anything else goes.
  corbel::actor::Loop loop_;
  corbel::actor::Actor actor_;
  std::shared_ptr<corbel::actor::Context> ctx_;
  corbel::types::Logger& log_;
  std::array<std::uint8_t, 64> secret_{};
  corbel::types::PublicKey public_{};
  std::string pswd_;
  tlsConfig tls_;
  std::shared_ptr<corbel::encrypted::PacketConn> conn_;
  std::unique_ptr<links> links_;
  PathNotify pathNotify_;  // inside the actor only
  bool stopped_ = false;
};

}  // namespace ostrelld::core
