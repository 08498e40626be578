// Runs the real ostrelld binary for the program tests: a spawned node whose log is read line by
// line, the key pairs its key generation prints, configurations for run mode and a scratch
// directory to write them to.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelld::program_test {

using Clock = std::chrono::steady_clock;

// Generous for a loaded machine; a passing test reaches it only at a process's end of output.
inline constexpr std::chrono::seconds kTimeout{20};
inline constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";

// A running ostrelld whose standard output is read line by line; killed if still running when
// destroyed.
class Node {
 public:
  explicit Node(const std::vector<std::string>& args);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The next line without its newline; nothing at the end of the output or at the deadline.
  std::optional<std::string> line(Clock::time_point deadline);
  // The lines up to the end of the output.
  std::vector<std::string> rest();

  // The `nth` message, counting from the first line, that starts with `prefix`, reading on until
  // it comes; nothing if it has not come by the deadline.
  std::optional<std::string> await(std::string_view prefix, Clock::time_point deadline,
                                   std::size_t nth = 1);
  // The messages of every line read so far.
  const std::vector<std::string>& messages() const { return messages_; }

  void signal(int sig);
  // The exit status, or -1 when the process did not exit normally in time.
  int wait();

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> messages_;
};

// The message of a log line, after checking its "YYYY/MM/DD HH:MM:SS " header.
std::string message(const std::string& line);

std::string base64(std::span<const std::uint8_t> bytes);

struct Keys {
  std::string private_base64;
  std::string public_hex;
  std::string ipv6;
};

// Runs key generation and checks its three lines against each other.
Keys generate();

// A run-mode configuration without TUN; an empty list leaves its key out.
std::string nodeConfig(const Keys& keys, const std::vector<std::string>& listeners,
                       const std::vector<std::string>& peers,
                       std::string_view password = kPassword);

// Reads the rest of the output of a node that was sent SIGINT or SIGTERM and checks that it
// stopped in order: "Stopping...", the listeners and links closing, "Stopped" last, exit status 0.
void expectStoppedInOrder(Node& node);

// A fresh directory for the files of one test, removed after it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string write(const std::string& name, const std::string& content);

  std::filesystem::path dir_;
};

}  // namespace ostrelld::program_test
