// A program from the system that a test runs beside its nodes (openssl s_server, a proxy): its
// standard output and error read as one text, its standard input a pipe held open until `finish`
// (tools such as s_server stop at the end of their input). Killed when destroyed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ostrelld::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `argv[0]` is looked up on PATH.
  explicit ChildProcess(std::vector<std::string> argv) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether `program` runs here at all.
  static bool available(const std::string& program, const std::string& versionFlag) {
    ChildProcess probe({program, versionFlag});
    return probe.finish() == 0;
  }

  // Reads on until the output holds `text`, or `within` passes.
  bool waitFor(std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto until = Clock::now() + within;
    while (output_.find(text) == std::string::npos) {
      if (!readSome(until)) return false;
    }
    return true;
  }

  // Reads on until a whole line holds `text`, or `within` passes: what follows `text` on it.
  std::optional<std::string> waitForLine(
      std::string_view text, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto until = Clock::now() + within;
    for (;;) {
      if (const auto at = output_.find(text); at != std::string::npos) {
        const auto from = at + text.size();
        if (const auto end = output_.find('\n', from); end != std::string::npos) {
          return output_.substr(from, end - from);
        }
      }
      if (!readSome(until)) return std::nullopt;
    }
  }

  // Ends its input and reads the rest of its output: its exit status, or -1 when it did not exit
  // by itself within `within`.
  int finish(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    if (in_ >= 0) close(std::exchange(in_, -1));
    const auto until = Clock::now() + within;
    while (readSome(until)) {
    }
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ <= 0) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  // False at the end of the output or at `until`.
  bool readSome(Clock::time_point until) {
    if (out_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string output_;
};

// Whether the shell finds `program`.
inline bool onPath(const std::string& program) {
  return ChildProcess({"sh", "-c", "command -v " + program}).finish() == 0;
}

}  // namespace ostrelld::testing
