// The levelled logger that the node program builds and every layer logs through.
// Lines carry the local date and time, then the message; no level tag.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace corbel::types {

enum class LogLevel { panic, fatal, error, warn, info, debug, trace, count };

class Logger {
 public:
  // Writes lines to `out`; only "panic" and "fatal" are enabled until `enable` is called.
  explicit Logger(std::FILE* out = stdout);

  void enable(LogLevel level);
  void disable(LogLevel level);
  bool enabled(LogLevel level) const;

  // Messages without a level are always written.
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    write(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Println(A&&... a) {
    write(join(std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    log(LogLevel::info, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infoln(A&&... a) {
    logln(LogLevel::info, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    log(LogLevel::warn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnln(A&&... a) {
    logln(LogLevel::warn, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    log(LogLevel::error, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorln(A&&... a) {
    logln(LogLevel::error, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    log(LogLevel::debug, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debugln(A&&... a) {
    logln(LogLevel::debug, std::forward<A>(a)...);
  }
  template <typename... A>
  void Traceln(A&&... a) {
    logln(LogLevel::trace, std::forward<A>(a)...);
  }
  // Writes the message (when "fatal" is enabled, as it is from the start) and exits with status 1.
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    log(LogLevel::fatal, f, std::forward<A>(a)...);
    exit_fatal();
  }

  // One line: "YYYY/MM/DD HH:MM:SS message\n" in local time.
  void write(std::string_view message);

 private:
  template <typename... A>
  void log(LogLevel level, fmt::format_string<A...> f, A&&... a) {
    if (enabled(level)) write(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void logln(LogLevel level, A&&... a) {
    if (enabled(level)) write(join(std::forward<A>(a)...));
  }
  template <typename... A>
  static std::string join(A&&... a) {
    std::string out;
    [[maybe_unused]] std::size_t i = 0;
    ((out += (i++ == 0 ? "" : " "), out += fmt::format("{}", std::forward<A>(a))), ...);
    return out;
  }
  [[noreturn]] void exit_fatal();

  std::FILE* out_;
  mutable std::mutex mu_;
  std::array<bool, static_cast<std::size_t>(LogLevel::count)> enabled_{};
};

}  // namespace corbel::types
