// Node cores for tests: fresh identities, a logger whose lines a test can wait for, and settings
// with short timers.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrelld/identity.hpp"
#include "cmd/ostrelld/keygen.hpp"
#include "corbel/types/logger.hpp"
#include "src/core/core.hpp"
#include "tests/support/log_capture.hpp"

namespace ostrelld::core::testing {

using ostrelld::testing::LogCapture;

using namespace std::chrono_literals;

inline constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";

// A fresh key pair with its TLS identity.
struct Identity {
  Identity() {
    auto key = program::GeneratePrivateKey();
    tls = program::GenerateSelfSignedCertificate(*key).value();
    publicKey = program::PublicKeyOfSeed(*key);
  }
  Certificate certificate() const { return {tls.certificate_der, "ed25519", tls.private_key}; }

  program::TlsIdentity tls;
  corbel::types::PublicKey publicKey{};
};

// Short timers: handshakes give up after half a second, back-off waits start at 40 ms, the
// routing layer runs ten times faster than real time.
inline coreOptions fastOptions() {
  coreOptions options;
  options.threads = 2;
  options.links.handshakeTimeout = 500ms;
  options.links.backoffUnit = 20ms;
  options.links.rateInterval = 100ms;
  // Tree and filter maintenance every 100 ms.
  options.routing.push_back(corbel::network::WithTimeScale(10));
  return options;
}

// Polls `condition` until it holds or `within` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace ostrelld::core::testing
