// Runs the real ostrelld binary and checks what it prints and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corbel/types/addr.hpp"
#include "src/address/address.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;

// A running ostrelld whose standard output is read line by line.
class Node {
 public:
  explicit Node(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> argv_storage = {OSTRELLD_BINARY};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, OSTRELLD_BINARY, &actions, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Node() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The next line without its newline; nothing at the end of the output or after the timeout.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        if (buffer_.empty()) return {};
        return std::exchange(buffer_, {});
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    while (auto l = line()) lines.push_back(*l);
    return lines;
  }

  void signal(int sig) { kill(pid_, sig); }

  // The exit status, or -1 when the process did not exit normally in time.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

// The message of a log line, after checking its "YYYY/MM/DD HH:MM:SS " header.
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

// The rest of `text` after `prefix` when it has `size` characters all in `alphabet`.
std::string field(const std::string& text, std::string_view prefix, std::size_t size,
                  std::string_view alphabet) {
  const bool ok = text.starts_with(prefix) && text.size() == prefix.size() + size &&
                  text.find_first_not_of(alphabet, prefix.size()) == std::string::npos;
  EXPECT_TRUE(ok) << text;
  return ok ? text.substr(prefix.size()) : std::string();
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

struct Keys {
  std::string private_base64;
  std::string public_hex;
  std::string ipv6;
};

// Runs key generation and checks its three lines against each other.
Keys generate() {
  Node node({});
  const auto lines = node.rest();
  EXPECT_EQ(node.wait(), 0);
  EXPECT_EQ(lines.size(), 3u);
  if (lines.size() != 3) return {};
  Keys keys;
  keys.private_base64 = field(message(lines[0]), "Private key: ", 88,
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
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
  crypto_sign_seed_keypair(from_seed.data(), expanded.data(), key.data());
  EXPECT_EQ(expanded, key);
  EXPECT_EQ(corbel::types::to_hex(from_seed), keys.public_hex);
  EXPECT_EQ(keys.ipv6, ostrelld::address::to_string(*ostrelld::address::AddrForKey(from_seed)));
  return keys;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    std::string pattern = (fs::temp_directory_path() / "ostrelld-program-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << content;
    return path.string();
  }

  fs::path dir_;
};

constexpr const char* kPassword = "0123456789abcdef0123456789abcdef";

TEST_F(ProgramTest, KeyGenerationPrintsThreeLines) {
  const Keys first = generate();
  const Keys second = generate();
  EXPECT_NE(first.private_base64, second.private_base64);
}

TEST_F(ProgramTest, RunModeReportsTheConfiguredKeyUntilSignalled) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const Keys keys = generate();
    const std::string path =
        write("node.yaml", "privateKey: !!binary " + keys.private_base64 + "\npswd: " + kPassword +
                               "\nlisteners: [tcp://127.0.0.1:0]\n"
                               "peers:\n  - tcp://192.0.2.1:1\n"
                               "disableTUN: true\n");
    // A second argument is ignored.
    Node node({path, "ignored-argument"});
    const auto public_line = node.line();
    const auto address_line = node.line();
    ASSERT_TRUE(public_line && address_line);
    EXPECT_EQ(message(*public_line), "Your public key is " + keys.public_hex);
    EXPECT_EQ(message(*address_line), "Your IPv6 address is " + keys.ipv6);
    node.signal(sig);
    EXPECT_EQ(node.wait(), 0);
  }
}

TEST_F(ProgramTest, FatalStartupErrors) {
  unsigned char seed[32] = {7};
  corbel::types::PublicKey pk;
  corbel::types::PrivateKey key;
  crypto_sign_seed_keypair(pk.data(), key.data(), seed);
  const std::string good = base64(key);
  corbel::types::PrivateKey mismatched = key;
  mismatched[40] ^= 0x80;

  const std::string missing = (dir_ / "absent.yaml").string();
  const struct {
    const char* name;
    std::optional<std::string> config;  // no file when empty
    std::vector<std::string> extra_args;
    std::string line;
  } cases[] = {
      {"no private key",
       std::string("pswd: ") + kPassword + "\n",
       {},
       "Error generating certificate: private key is incorrect length"},
      {"untagged Base64 key",
       "privateKey: " + good + "\npswd: " + kPassword + "\n",
       {},
       "Error generating certificate: private key is incorrect length"},
      {"public half of another key",
       "privateKey: !!binary " + base64(mismatched) + "\npswd: " + kPassword + "\n",
       {},
       "Error generating certificate: tls: private key does not match public key"},
      {"invalid Base64",
       "privateKey: !!binary " + good.substr(0, 40) + "!\npswd: " + kPassword + "\n",
       {},
       "Error loading config: !!binary value contains invalid base64 data"},
      {"missing file",
       std::nullopt,
       {},
       "Error loading config: open " + missing + ": no such file or directory"},
      {"unparsable file",
       "privateKey: [\n",
       {},
       "Error loading config: yaml: line 2: end of sequence flow not found"},
      {"31-byte password",
       "privateKey: !!binary " + good + "\npswd: " + std::string(kPassword).substr(1) + "\n",
       {"ignored-argument"},
       "Error initializing core: pswd length should be exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.config ? write("node.yaml", *c.config) : missing;
    std::vector<std::string> args = {path};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Node node(args);
    const auto lines = node.rest();
    EXPECT_EQ(node.wait(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message(lines[0]), c.line);
  }
}

}  // namespace
