// ostrelld: without arguments, prints a fresh key pair; with a configuration file, runs a node
// until asked to stop (see stop_signal.hpp).
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cmd/ostrelld/config.hpp"
#include "cmd/ostrelld/identity.hpp"
#include "cmd/ostrelld/keygen.hpp"
#include "cmd/ostrelld/stop_signal.hpp"
#include "corbel/types/logger.hpp"
#include "src/address/address.hpp"
#include "src/core/core.hpp"
#include "src/ipv6rwc/core_conn.hpp"
#include "src/ipv6rwc/ipv6rwc.hpp"
#include "src/tun/tun_adapter.hpp"

namespace {

using corbel::types::Logger;
using corbel::types::LogLevel;
namespace program = ostrelld::program;

// Brings the node up in dependency order, waits for a stop request, then takes it down from the
// tunnel inwards. Each failed step ends in Fatalf, and the code after it uses the result
// unchecked.
int run(Logger& logger, const char* path) {
  // Comes first so that the stop signals are blocked before the core or the tunnel can start
  // threads. Being declared first, it is also destroyed last, after the node's objects are gone,
  // which is what a closing Windows console waits for.
  program::StopSignal stop;

  auto config = program::Config::Load(path);
  if (!config) logger.Fatalf("Error loading config: {}", config.error().message());

  // Must yield the raw 64 bytes, as a `!!binary` scalar does; a missing key gives "" and fails the
  // length check below.
  std::string private_key = config->String("privateKey");
  // A view into private_key, so that string must stay unchanged until the identity has been made.
  const auto key_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(private_key.data()), private_key.size());
  auto identity = program::GenerateSelfSignedCertificate(key_bytes);
  if (!identity) logger.Fatalf("Error generating certificate: {}", identity.error().message());

  std::string password = config->String("pswd");
  const std::vector<std::string> listeners = config->Strings("listeners");
  const std::vector<std::string> peers = config->Strings("peers");
  const bool disable_tun = config->Bool("disableTUN");
  sodium_memzero(private_key.data(), private_key.size());

  const ostrelld::core::Certificate certificate{identity->certificate_der, "ed25519",
                                                identity->private_key};
  auto core = ostrelld::core::Core::New(certificate, logger, password, listeners, peers);
  // Wiped before the result is checked, so this copy is gone on the failure path too.
  sodium_memzero(password.data(), password.size());
  if (!core) logger.Fatalf("Error initializing core: {}", core.error().message());
  auto& node = **core;
  logger.Printf("Your public key is {}", corbel::types::to_hex(node.PublicKey()));
  logger.Printf("Your IPv6 address is {}",
                ostrelld::address::to_string(*ostrelld::address::AddrForKey(node.PublicKey())));

  // Each layer is built on the one before it; locals are destroyed in reverse, so the tunnel goes
  // before what it reads and writes through.
  ostrelld::ipv6rwc::CoreConn conn(node);
  ostrelld::ipv6rwc::ReadWriteCloser rwc(conn);
  auto tun = ostrelld::tun::TunAdapter::New(rwc, logger, disable_tun);
  if (!tun) logger.Fatalf("Error initializing tun: {}", tun.error().message());

  stop.Wait();
  (void)(*tun)->Stop();
  node.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Logger logger(stdout);
  logger.enable(LogLevel::error);
  logger.enable(LogLevel::warn);
  logger.enable(LogLevel::info);
  if (argc < 2) {
    program::RunKeygen(logger);
    return 0;
  }
  return run(logger, argv[1]);
}
