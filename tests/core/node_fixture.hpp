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

namespace ostrelld::core::testing {

using namespace std::chrono_literals;

inline constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";

// A logger at info level whose output goes to a file the test reads back.
class LogCapture {
 public:
  LogCapture() {
    char path[] = "/tmp/ostrelld-core-log-XXXXXX";
    const int fd = mkstemp(path);
    path_ = path;
    file_ = fdopen(fd, "w");
    log_ = std::make_unique<corbel::types::Logger>(file_);
    log_->enable(corbel::types::LogLevel::error);
    log_->enable(corbel::types::LogLevel::warn);
    log_->enable(corbel::types::LogLevel::info);
  }
  ~LogCapture() {
    std::fclose(file_);
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  corbel::types::Logger& log() { return *log_; }

  // Every line so far, without the date and time.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
  }
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits until `part` appears in at least `times` lines.
  bool waitFor(const std::string& part, std::size_t times = 1,
               std::chrono::milliseconds within = 10s) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (count(part) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<corbel::types::Logger> log_;
};

// A fresh key pair with its TLS identity.
struct Identity {
  Identity() {
    auto key = program::GeneratePrivateKey();
    tls = program::GenerateSelfSignedCertificate(*key).value();
    publicKey = program::PublicKeyOfSeed(*key);
  }
  Certificate certificate() const { return {tls.certificate.get(), tls.private_key.get()}; }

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
