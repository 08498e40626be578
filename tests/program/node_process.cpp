/*
 * Spawns ostrelld with its standard output on a pipe and turns the log into messages that tests
 * can wait for. Node::line does all the reading; rest and await go through it, and each line it
 * returns is also stored in messages_, so later searches still see it. The helpers build on this:
 * generate runs the binary without arguments to get keys, nodeConfig turns them into YAML, and
 * expectStoppedInOrder drains the log before checking how it ends. TempDirTest::SetUp initialises
 * libsodium, so the key helpers belong inside such a test.
 */
#include "tests/program/node_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>
#include <utility>

#include "corbel/types/addr.hpp"
#include "src/address/address.hpp"

extern char** environ;

namespace ostrelld::program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Node::Node(const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec: a node spawned later must not hold this node's pipe open.
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not inherit close-on-exec, so the child keeps its standard output
  // while both original descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec. Starting from an empty one makes sure SIGINT and SIGTERM reach
  // the node even if the test process blocks them.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv_storage = {OSTRELLD_BINARY};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_storage, so it must be complete before this loop and stay
  // unchanged until the spawn.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, OSTRELLD_BINARY, &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, the pipe would never report end of output, even after the
  // child's death.
  close(fds[1]);
  out_ = fds[0];
}

// wait() sets pid_ to 0 once it has reaped the process, so a number the system may have reused is
// not killed here. After a wait() that timed out, pid_ is still set and the process ends here.
Node::~Node() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_);
}

// Serves buffered lines before touching the pipe: with "a\nb" in the buffer it returns "a" and
// keeps "b" until its newline or the end of output arrives. At a timeout the partial line stays
// buffered for the next call.
std::optional<std::string> Node::line(Clock::time_point deadline) {
  while (true) {
    std::string l;
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      l = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
    } else {
      // Past the deadline what has already arrived is still read.
      const auto left = std::max<std::chrono::milliseconds::rep>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (buffer_.empty()) return {};
      // At the end of output an unterminated last line is handed out once; the next call finds the
      // buffer empty and returns nothing.
      l = std::exchange(buffer_, {});
    }
    messages_.push_back(message(l));
    return l;
  }
}

// The timeout starts afresh for each line, so it limits the silence between lines, not the whole
// run.
std::vector<std::string> Node::rest() {
  std::vector<std::string> lines;
  while (auto l = line(Clock::now() + kTimeout)) lines.push_back(*l);
  return lines;
}

// Searches from the first message on each call, so lines read while waiting for something else are
// still found. The same message can therefore match again; a repeated event needs a higher `nth`.
std::optional<std::string> Node::await(std::string_view prefix, Clock::time_point deadline,
                                       std::size_t nth) {
  std::size_t found = 0;
  for (std::size_t i = 0;; ++i) {
    // A successful line() adds exactly one message, which makes index i valid below.
    if (i == messages_.size() && !line(deadline)) return {};
    if (messages_[i].starts_with(prefix) && ++found == nth) return messages_[i];
  }
}

// Call this only before wait() has reaped the process: with pid_ at 0, kill would address the
// test's own process group.
void Node::signal(int sig) {
  kill(pid_, sig);
}

// Polls every 10 ms so that a hung process cannot block the test. Death by a signal such as
// SIGKILL also gives -1, but the process is then reaped.
int Node::wait() {
  const auto deadline = Clock::now() + kTimeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  pid_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The header takes 20 characters, so the text starts at index 20. A malformed line fails the test
// but is returned whole.
std::string message(const std::string& line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";  // 0 stands for a digit
  bool ok = line.size() >= kShape.size();
  for (std::size_t i = 0; ok && i < kShape.size(); ++i) {
    ok = kShape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                          : line[i] == kShape[i];
  }
  EXPECT_TRUE(ok) << line;
  return ok ? line.substr(kShape.size()) : line;
}

namespace {

// The rest of `text` after `prefix` when it has `size` characters all in `alphabet`.
std::string field(const std::string& text, std::string_view prefix, std::size_t size,
                  std::string_view alphabet) {
  const bool ok = text.starts_with(prefix) && text.size() == prefix.size() + size &&
                  text.find_first_not_of(alphabet, prefix.size()) == std::string::npos;
  EXPECT_TRUE(ok) << text;
  return ok ? text.substr(prefix.size()) : std::string();
}

// Items are quoted but not escaped, so they must not contain double quotes or backslashes.
void appendList(std::string& yaml, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  yaml.append(key).append(":\n");
  for (const auto& item : items) yaml.append("  - \"").append(item).append("\"\n");
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL, 89 for 64 bytes; cutting there leaves the 88
  // characters of text.
  out.resize(out.find('\0'));
  return out;
}

Keys generate() {
  Node node({});
  const auto lines = node.rest();
  EXPECT_EQ(node.wait(), 0);
  EXPECT_EQ(lines.size(), 3u);
  if (lines.size() != 3) return {};
  Keys keys;
  keys.private_base64 = field(message(lines[0]), "Private key: ", 88,
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
  // 64 bytes are 21 groups of three and one byte over, so the 88 characters must end in two
  // padding signs.
  EXPECT_TRUE(keys.private_base64.ends_with("==")) << keys.private_base64;
  keys.public_hex = field(message(lines[1]), "Public key: ", 64, "0123456789abcdef");
  const std::string ipv6_line = message(lines[2]);
  EXPECT_TRUE(ipv6_line.starts_with("IPv6: ")) << ipv6_line;
  keys.ipv6 = ipv6_line.substr(std::min<std::size_t>(6, ipv6_line.size()));

  corbel::types::PrivateKey key{};
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(key.data(), key.size(), keys.private_base64.data(),
                              keys.private_base64.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 64u);
  corbel::types::PublicKey from_seed;
  corbel::types::PrivateKey expanded;
  // Expands the first 32 bytes again and compares all 64, then uses the derived public key as the
  // reference for the printed hex and IPv6 address.
  crypto_sign_seed_keypair(from_seed.data(), expanded.data(), key.data());
  EXPECT_EQ(expanded, key);
  EXPECT_EQ(corbel::types::to_hex(from_seed), keys.public_hex);
  EXPECT_EQ(keys.ipv6, ostrelld::address::to_string(*ostrelld::address::AddrForKey(from_seed)));
  return keys;
}

std::string nodeConfig(const Keys& keys, const std::vector<std::string>& listeners,
                       const std::vector<std::string>& peers, std::string_view password) {
  std::string yaml = "privateKey: !!binary " + keys.private_base64 + "\npswd: ";
  yaml.append(password).append("\ndisableTUN: true\n");
  appendList(yaml, "listeners", listeners);
  appendList(yaml, "peers", peers);
  return yaml;
}

void expectStoppedInOrder(Node& node) {
  // Reading to the end first completes the message list; a later read could invalidate the
  // iterators used below.
  node.rest();
  const auto& messages = node.messages();
  const auto stopping = std::find(messages.begin(), messages.end(), "Stopping...");
  ASSERT_NE(stopping, messages.end());
  EXPECT_EQ(messages.back(), "Stopped");
  // Between the two, only what closing the listeners and links logs.
  for (auto m = stopping + 1; m + 1 < messages.end(); ++m) {
    EXPECT_TRUE(m->find(" listener stopped on ") != std::string::npos ||
                m->starts_with("Disconnected ") || m->starts_with("Dialing "))
        << *m;
  }
  EXPECT_EQ(node.wait(), 0);
}

void TempDirTest::SetUp() {
  // sodium_init returns 1 when it has already run, as in the second test of a process, so only
  // negative values are failures.
  ASSERT_GE(sodium_init(), 0);
  std::string pattern = (fs::temp_directory_path() / "ostrelld-program-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real path.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void TempDirTest::TearDown() {
  fs::remove_all(dir_);
}

std::string TempDirTest::write(const std::string& name, const std::string& content) {
  const fs::path path = dir_ / name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // a node gets the path.
  std::ofstream(path) << content;
  return path.string();
}

}  // namespace ostrelld::program_test
