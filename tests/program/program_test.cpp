// Runs the real ostrelld binary and checks what it prints and how it exits.
#include <signal.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "corbel/types/addr.hpp"
#include "tests/program/node_process.hpp"

namespace ostrelld::program_test {
namespace {

using namespace std::chrono_literals;

// Each test starts the program as a child process through Node and compares the lines it prints
// and how it ends. The configuration is either written into the fixture's directory or left out,
// so that the path names no file. A run that starts properly prints its key and address and then
// has to be stopped by a signal; a run that fails ends by itself with status 1 and a single error
// line.
class ProgramTest : public TempDirTest {};

TEST_F(ProgramTest, KeyGenerationPrintsThreeLines) {
  const Keys first = generate();
  const Keys second = generate();
  EXPECT_NE(first.private_base64, second.private_base64);
}

TEST_F(ProgramTest, RunModeReportsTheConfiguredKeyUntilSignalled) {
  // Both signals must lead to the same orderly stop, each with a new key and a new node.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const Keys keys = generate();
    const std::string path =
        write("node.yaml", nodeConfig(keys, {"tcp://127.0.0.1:0"}, {"tcp://192.0.2.1:1"}));
    // A second argument is ignored.
    Node node({path, "ignored-argument"});
    // Listener and dialling lines may come first: the core starts them before the key is printed.
    const auto deadline = Clock::now() + 5s;
    // The deadline is shared: the three waits get five seconds together, not five each.
    EXPECT_EQ(node.await("Your public key is ", deadline), "Your public key is " + keys.public_hex);
    EXPECT_EQ(node.await("Your IPv6 address is ", deadline), "Your IPv6 address is " + keys.ipv6);
    // The listener's own task reports its start; waiting for it keeps that line out of the stop.
    EXPECT_TRUE(node.await("TCP listener started on 127.0.0.1:", deadline));
    node.signal(sig);
    expectStoppedInOrder(node);
  }
}

TEST_F(ProgramTest, FatalStartupErrors) {
  unsigned char seed[32] = {7};
  corbel::types::PublicKey pk;
  corbel::types::PrivateKey key;
  crypto_sign_seed_keypair(pk.data(), key.data(), seed);
  const std::string good = base64(key);
  corbel::types::PrivateKey mismatched = key;
  // libsodium's 64-byte private key is the 32-byte seed followed by the public key, so byte 40 is
  // byte 8 of the public half. Flipping one bit there keeps the length right but makes the halves
  // disagree.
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
    // Stops the test before lines[0] could be read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message(lines[0]), c.line);
  }
}

}  // namespace
}  // namespace ostrelld::program_test
