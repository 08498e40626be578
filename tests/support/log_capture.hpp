// A logger at the node program's levels (error, warn, info) whose lines a test reads back.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corbel/types/logger.hpp"
#include "tests/support/scratch.hpp"

namespace ostrelld::testing {

using namespace std::chrono_literals;

// Gives a test a real logger that writes to a file in a fresh scratch directory, and answers
// questions about the log by reading that file again from its start. Nothing is cached, so a later
// call also sees what other threads have logged since. The file lives only as long as this object,
// so whatever holds the logger must stop using it first.
class LogCapture {
 public:
  LogCapture()
      : dir_(makeScratchDirectory("ostrelld-log-")),
        path_(dir_ / "log"),
        file_(std::fopen(path_.string().c_str(), "w")) {
    log_ = std::make_unique<corbel::types::Logger>(file_);
    log_->enable(corbel::types::LogLevel::error);
    log_->enable(corbel::types::LogLevel::warn);
    log_->enable(corbel::types::LogLevel::info);
  }
  ~LogCapture() {
    // Closed before the removal, because Windows does not delete a file that is open in this way.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::fclose(file_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  corbel::types::Logger& log() { return *log_; }

  // Every line so far, without the date and time.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // A 25-character line yields its last 5; one of 20 or fewer is kept whole.
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
  }
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds 1.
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
  // The order matters: path_ is built from dir_, and file_ is opened from path_.
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<corbel::types::Logger> log_;
};

}  // namespace ostrelld::testing
