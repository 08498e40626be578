#include "corbel/types/logger.hpp"

#include <cstdlib>
#include <ctime>

namespace corbel::types {

Logger::Logger(std::FILE* out) : out_(out) {
  enabled_[static_cast<std::size_t>(LogLevel::panic)] = true;
  enabled_[static_cast<std::size_t>(LogLevel::fatal)] = true;
}

void Logger::enable(LogLevel level) {
  std::lock_guard lock(mu_);
  enabled_[static_cast<std::size_t>(level)] = true;
}

void Logger::disable(LogLevel level) {
  std::lock_guard lock(mu_);
  enabled_[static_cast<std::size_t>(level)] = false;
}

bool Logger::enabled(LogLevel level) const {
  std::lock_guard lock(mu_);
  return enabled_[static_cast<std::size_t>(level)];
}

void Logger::write(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::lock_guard lock(mu_);
  std::fwrite(stamp, 1, n, out_);
  std::fwrite(message.data(), 1, message.size(), out_);
  if (message.empty() || message.back() != '\n') std::fputc('\n', out_);
  std::fflush(out_);
}

void Logger::exit_fatal() {
  std::fflush(out_);
  // Other threads may still be running (a node that failed half-way through its start): skip the
  // static destructors they could be using.
  std::_Exit(1);
}

}  // namespace corbel::types
