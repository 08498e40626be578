/*
 * Assembles a node from an encrypted packet connection and the links that feed its routing, and
 * moves datagrams between callers and that connection. New validates the password and key, builds
 * the connection first and then the links, which borrow its routing. Path notifications and
 * changes of their hook both pass through one actor, so they do not overlap. Shutdown cancels the
 * shared context, ends the links and closes the connection, in that order, before the destructor
 * stops the loop and wipes the keys.
 */
#include "src/core/core.hpp"

#include <sodium.h>

#include <algorithm>

#include "corbel/network/pool.hpp"
#include "src/address/address.hpp"

namespace ostrelld::core {

using corbel::types::Failure;
using corbel::types::Result;
using corbel::types::Status;

namespace {

constexpr std::size_t kPasswordSize = 32;
// The largest message a link carries; the routing MTU is this less the traffic header.
constexpr std::uint64_t kPeerMaxMessageSize = 131070;
constexpr std::uint64_t kMaxMTU = 65535;

// A string that names no scheme is a TCP address.
std::string withScheme(const std::string& text) {
  return text.find("://") == std::string::npos ? "tcp://" + text : text;
}

// Reduces a key to what its address preserves, so a full key and one rebuilt from the address give
// the same result. With 3 leading zero bits, the first 116 bits survive (3, the separator and 112
// more) and the rest become 1. The dereference relies on PublicKey having the one length
// AddrForKey accepts.
corbel::types::PublicKey bloomKey(const corbel::types::PublicKey& key) {
  return address::GetKey(*address::AddrForKey(key));
}

}  // namespace

tlsConfig::~tlsConfig() {
  // Unlike a plain memset before destruction, sodium_memzero is not optimized away.
  sodium_memzero(privateKey.data(), privateKey.size());
}

Core::Core(corbel::types::Logger& log, unsigned threads)
    : loop_(threads), actor_(loop_.io()), ctx_(corbel::actor::Context::root()), log_(log) {}

Core::~Core() {
  // Stop blocks on the actor, so it has to run while the loop still does.
  if (!stopped_) Stop();
  loop_.stop();
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(pswd_.data(), pswd_.size());
}

Result<std::unique_ptr<Core>> Core::New(const Certificate& cert, corbel::types::Logger& log,
                                        const std::string& pswd,
                                        const std::vector<std::string>& listeners,
                                        const std::vector<std::string>& peers,
                                        coreOptions options) {
  std::unique_ptr<Core> c(new Core(log, options.threads));
  // Nothing is running yet that a stop would have to end.
  c->stopped_ = true;
  if (pswd.size() != kPasswordSize) {
    return Failure::text("pswd length should be exactly 32 bytes");
  }
  c->pswd_ = pswd;
  if (cert.certificate.empty() || cert.privateKey.empty()) {
    return Failure::text("no private key supplied");
  }
  if (cert.keyAlgorithm != "ed25519") return Failure::text("private key must be ed25519");
  // The length must match secret_, though only the first 32 bytes, the seed, go into the key
  // derivation.
  if (cert.privateKey.size() != c->secret_.size()) {
    return Failure::text("private key is incorrect length");
  }
  // The key passed through PKCS#8, which keeps only the seed: the public half comes from it.
  crypto_sign_seed_keypair(c->public_.data(), c->secret_.data(), cert.privateKey.data());
  c->tls_.certificate.assign(cert.certificate.begin(), cert.certificate.end());
  std::copy(cert.privateKey.begin(), cert.privateKey.end(), c->tls_.privateKey.begin());

  // The hook holds a raw pointer to the Core. Returning the unique_ptr does not move the object,
  // so the pointer stays good.
  std::vector<corbel::network::Option> routing{
      corbel::network::WithBloomTransform(bloomKey),
      corbel::network::WithPeerMaxMessageSize(kPeerMaxMessageSize),
      corbel::network::WithPathNotify(
          [core = c.get()](const corbel::types::PublicKey& key) { core->doPathNotify(key); }),
  };
  routing.insert(routing.end(), options.routing.begin(), options.routing.end());
  const auto password =
      std::span(reinterpret_cast<const std::uint8_t*>(c->pswd_.data()), c->pswd_.size());
  auto conn = corbel::encrypted::PacketConn::NewPacketConnWithPassword(
      c->loop_.io(), c->secret_, password, routing, options.sessions);
  if (!conn) return Failure::wrap("error creating encryption", std::move(conn).error());
  c->conn_ = std::move(*conn);
  // From here destruction has to go through Stop. Earlier returns leave the flag set, because Stop
  // would use links_ before it exists.
  c->stopped_ = false;

  // The log, routing and TLS entries are borrowed pointers, so what they point to must outlive the
  // links' use of them.
  linkEnvironment environment;
  environment.ctx = c->ctx_;
  environment.secret = c->secret_;
  environment.publicKey = c->public_;
  environment.password.assign(password.begin(), password.end());
  environment.log = &log;
  environment.routing = &c->conn_->routing();
  environment.tls = &c->tls_;
  c->links_ = std::make_unique<links>(c->loop_.io(), std::move(environment), options.links);

  // A peer or listener that fails is logged and skipped; New still succeeds, even if none is left.
  for (const auto& peer : peers) {
    auto uri = URI::Parse(withScheme(peer));
    if (!uri) {
      log.Errorf("Unable to parse peering URI: {}", uri.error().message());
      continue;
    }
    if (auto added = c->links_->add(*uri, "", linkType::persistent); !added) {
      log.Errorf("Unable to configure peering: {}", added.error().message());
    }
  }
  for (const auto& listener : listeners) {
    const std::string text = withScheme(listener);
    auto uri = URI::Parse(text);
    if (!uri) {
      log.Errorf("Invalid listener URI {:?} specified, ignoring\n", RedactPassword(text));
      continue;
    }
    if (auto started = c->links_->listen(*uri, ""); !started) {
      log.Errorf("Failed to start listener {:?}: {}\n", RedactPassword(text),
                 started.error().message());
    }
  }
  return c;
}

// Copies out one datagram, skipping empty ones, and returns its packet to the pool. A longer
// datagram is cut: 1500 bytes read into a 1000-byte buffer return 1000, and the other 500 are
// lost.
Result<Core::readResult> Core::ReadFrom(std::span<std::uint8_t> buffer) {
  for (;;) {
    std::array<datagram, 1> one;
    auto got = conn_->ReadBatch(one);
    if (!got) return std::move(got).error();
    auto& d = one[0];
    if (d.payload.size() == 0) {
      corbel::network::freePacket(std::move(d.payload));
      continue;
    }
    const std::size_t n = std::min(buffer.size(), d.payload.size());
    std::copy_n(d.payload.data(), n, buffer.begin());
    corbel::network::freePacket(std::move(d.payload));
    return readResult{n, corbel::types::Addr(d.peer)};
  }
}

Result<std::size_t> Core::WriteTo(std::span<const std::uint8_t> datagram,
                                  std::span<const std::uint8_t> address) {
  if (!loop_.io().get_executor().running_in_this_thread()) return conn_->WriteTo(datagram, address);
  // On the loop, i.e. from the path-notify hook inside this actor (a packet that waited for its
  // key): the hand-over must not wait for the session manager.
  if (address.size() != corbel::types::kPublicKeySize) return corbel::types::Error::ErrBadAddress;
  // Qualified because the parameter named datagram hides the type.
  std::array<Core::datagram, 1> one;
  one[0].payload = corbel::network::allocPacket(datagram.size());
  std::copy(datagram.begin(), datagram.end(), one[0].payload.data());
  std::copy(address.begin(), address.end(), one[0].peer.begin());
  auto taken = conn_->asyncWriteBatch(actor_, one);
  if (taken && *taken == 1) return datagram.size();
  // The packet was not taken, so it is still owned here and must be freed on both error paths.
  corbel::network::freePacket(std::move(one[0].payload));
  if (!taken) return std::move(taken).error();
  return corbel::types::Error::ErrOversizedMessage;
}

// Empty payloads are not filtered out as in ReadFrom, and releasing the packets is left to the
// caller.
Result<std::size_t> Core::ReadBatch(std::span<datagram> into) {
  return conn_->ReadBatch(into);
}

Result<std::size_t> Core::WriteBatch(std::span<datagram> batch) {
  return conn_->WriteBatch(batch);
}

std::uint64_t Core::MTU() const {
  // A connection MTU of 1400 gives 1399; one of 70000 is capped at 65535.
  return std::min(conn_->MTU() - 1, kMaxMTU);
}

// The hook is replaced on the actor, so the change may take effect after this returns. An empty
// hook turns notifications off.
void Core::SetPathNotify(PathNotify hook) {
  actor_.act([this, hook = std::move(hook)]() mutable { pathNotify_ = std::move(hook); });
}

void Core::doPathNotify(const corbel::types::PublicKey& key) {
  // The key is captured by value because the hook runs later, when the caller's reference may be
  // gone.
  actor_.act([this, key] {
    if (pathNotify_) pathNotify_(key);
  });
}

void Core::Stop() {
  if (stopped_) return;
  stopped_ = true;
  actor_.block([this] { log_.Infof("Stopping..."); });
  _close();
  actor_.block([this] { log_.Infof("Stopped"); });
}

// From the thread that stops the node: every step waits for the one before it.
void Core::_close() {
  // Cancelling first ends waits tied to the context; the links go next, while the routing they
  // point to is still open.
  ctx_->cancel();
  links_->shutdown();
  (void)conn_->Close();
}

}  // namespace ostrelld::core
