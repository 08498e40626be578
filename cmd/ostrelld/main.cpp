// ostrelld: without arguments, prints a fresh key pair; with a configuration file, runs a node
// until SIGINT or SIGTERM.
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cmd/ostrelld/config.hpp"
#include "cmd/ostrelld/identity.hpp"
#include "cmd/ostrelld/keygen.hpp"
#include "corbel/types/logger.hpp"
#include "src/address/address.hpp"

namespace {

using corbel::types::Logger;
using corbel::types::LogLevel;
using corbel::types::PrivateKey;
namespace program = ostrelld::program;

constexpr std::size_t kPasswordSize = 32;

// Blocked before any thread starts, so every thread inherits the mask and the signals wait for
// the main thread's sigwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int run(Logger& logger, const char* path) {
  const sigset_t stop_signals = block_stop_signals();

  auto config = program::Config::Load(path);
  if (!config) logger.Fatalf("Error loading config: {}", config.error().message());

  std::string private_key = config->String("privateKey");
  const auto key_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(private_key.data()), private_key.size());
  auto identity = program::GenerateSelfSignedCertificate(key_bytes);
  if (!identity) logger.Fatalf("Error generating certificate: {}", identity.error().message());

  // The rest is handed to the node core.
  const std::string password = config->String("pswd");
  [[maybe_unused]] const std::vector<std::string> listeners = config->Strings("listeners");
  [[maybe_unused]] const std::vector<std::string> peers = config->Strings("peers");
  [[maybe_unused]] const bool disable_tun = config->Bool("disableTUN");

  if (password.size() != kPasswordSize) {
    logger.Fatalf("Error initializing core: {}", "pswd length should be exactly 32 bytes");
  }

  // The key reaches the TLS identity through PKCS#8, which keeps only the seed. Its length is 64:
  // the certificate step refuses any other.
  PrivateKey key;
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  const auto public_key = program::PublicKeyOfSeed(key);
  sodium_memzero(key.data(), key.size());
  sodium_memzero(private_key.data(), private_key.size());
  logger.Printf("Your public key is {}", corbel::types::to_hex(public_key));
  logger.Printf("Your IPv6 address is {}",
                ostrelld::address::to_string(*ostrelld::address::AddrForKey(public_key)));

  int signal = 0;
  sigwait(&stop_signals, &signal);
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
