/*
 * Checks how a YAML configuration becomes settings: parsing text, looking up keys as strings,
 * lists or booleans, cleaning paths and loading files. Parse and Load give either a Config or an
 * error whose exact message is compared. Lookups on a parsed Config report no errors: a missing
 * key or an unsuitable value gives an empty string, an empty list or false. Most tests are tables
 * of small documents that use the single key k, and the file tests work in a temporary directory
 * of their own.
 */
#include "cmd/ostrelld/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ostrelld::program {
namespace {

namespace fs = std::filesystem;

// Standard Base64 of the bytes 0, 1, ..., 63.
constexpr const char* kBase64Of64 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

// Built byte by byte because the first byte is zero, which would end a C string at once.
// std::string compares by length, so the zero byte counts in the checks.
std::string bytes_0_to_63() {
  std::string out;
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// For documents that are expected to parse. A failure is recorded with the YAML and the message,
// and an empty configuration is returned so that the remaining cases still run.
Config parse(const std::string& yaml) {
  auto config = Config::Parse(yaml);
  EXPECT_TRUE(config) << yaml << "\n" << (config ? "" : config.error().message());
  return config ? std::move(config).value() : Config::Parse("").value();
}

// Plain scalars are first resolved to a type and then printed, so 0x1F gives 31 and 017, read as
// octal, gives 15. Quotes or the !!str tag keep the text as written. An integer too large for 64
// bits becomes a floating-point number, while 1e400 is beyond the range of a double and stays
// text.
TEST(ConfigTest, StringValues) {
  const struct {
    std::string yaml;
    std::string want;  // the value of key "k"
  } cases[] = {
      {"k: !!binary AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4"
       "OTo7PD0+Pw==",
       bytes_0_to_63()},
      // Line breaks and indentation inside the Base64 text are ignored.
      {"k: !!binary |\n  AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\n"
       "  ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==\n",
       bytes_0_to_63()},
      {"k: !!binary \"\"", ""},
      // Untagged Base64 is just its 88 characters.
      {std::string("k: ") + kBase64Of64, kBase64Of64},
      {"k: 0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"k: '0x1F'", "0x1F"},
      {"k: !!str 0x1F", "0x1F"},
      // Numbers, booleans and nulls in their default text.
      {"k: 0x1F", "31"},
      {"k: 0o17", "15"},
      {"k: 017", "15"},
      {"k: 0b101", "5"},
      {"k: 1_000", "1000"},
      {"k: -0", "0"},
      {"k: +7", "7"},
      {"k: -9223372036854775808", "-9223372036854775808"},
      {"k: 18446744073709551615", "18446744073709551615"},
      {"k: 12345678901234567890123456789012", "1.2345678901234567e+31"},
      {"k: 1.0", "1"},
      {"k: 1.5", "1.5"},
      {"k: 123456.0", "123456"},
      {"k: 1e6", "1e+06"},
      {"k: 0.0001", "0.0001"},
      {"k: 1e-5", "1e-05"},
      {"k: .5", "0.5"},
      {"k: 1e400", "1e400"},
      {"k: .inf", "+Inf"},
      {"k: -.Inf", "-Inf"},
      {"k: .NaN", "NaN"},
      {"k: True", "true"},
      {"k: yes", "yes"},
      {"k: on", "on"},
      {"k: 2001-12-14", "2001-12-14"},
      {"k: 1.2.3", "1.2.3"},
      {"k: ~", ""},
      {"k:", ""},
      {"other: 1", ""},
      {"k: [a, 1, ~]", "[a 1 <nil>]"},
      {"k: {b: 2, a: x}", "map[a:x b:2]"},
  };
  for (const auto& c : cases) {
    // Each document is parsed afresh, and the YAML is printed on a mismatch because the expected
    // value alone does not identify the case.
    EXPECT_EQ(parse(c.yaml).String("k"), c.want) << c.yaml;
  }
}

// Items are printed by the same rules as single values, so 1.50 becomes 1.5 and 0x10 becomes 16.
// Null differs: as an item it is <nil>, while String gives an empty text for a key whose whole
// value is null.
TEST(ConfigTest, ListValues) {
  using V = std::vector<std::string>;
  const struct {
    const char* yaml;
    V want;
  } cases[] = {
      {"k: [tcp://a:1, 'tls://b:2']", {"tcp://a:1", "tls://b:2"}},
      {"k:\n  - tcp://a:1\n  - unix:///run/x\n", {"tcp://a:1", "unix:///run/x"}},
      {"k: [a, 1, true, 1.50, ~, 0x10, [b, c], {d: e}]",
       {"a", "1", "true", "1.5", "<nil>", "16", "[b c]", "map[d:e]"}},
      {"k: [!!binary YWJj]", {"abc"}},
      // Anything but a sequence gives no list, silently.
      {"k: tcp://a:1", {}},
      {"k: {a: b}", {}},
      {"k: []", {}},
      {"k:", {}},
      {"other: [a]", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.yaml).Strings("k"), c.want) << c.yaml;
  }
}

// The results follow from the printed text of the value: 1.0 prints as 1 and is true, while 2, yes
// and tRUE are not accepted texts and give false. False therefore does not tell a key set to false
// from one that is missing or malformed.
TEST(ConfigTest, BoolValues) {
  const struct {
    const char* yaml;
    bool want;
  } cases[] = {
      {"k: true", true},       {"k: True", true},      {"k: TRUE", true},    {"k: false", false},
      {"k: FALSE", false},     {"k: 1", true},         {"k: 0", false},      {"k: 1.0", true},
      {"k: 0x1", true},        {"k: 2", false},        {"k: t", true},       {"k: T", true},
      {"k: f", false},         {"k: '1'", true},       {"k: 'TRUE'", true},  {"k: tRUE", false},
      {"k: yes", false},       {"k: on", false},       {"k: y", false},      {"k: ~", false},
      {"k:", false},           {"other: true", false}, {"k: [true]", false}, {"k: {a: 1}", false},
      {"k: !!str true", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.yaml).Bool("k"), c.want) << c.yaml;
  }
}

// ParseBool has three outcomes, so unlike Bool it lets a caller tell an unknown text from a false
// one.
TEST(ConfigTest, ParseBoolTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // The match is on the exact text: no spaces are trimmed, no other mix of case is accepted, and
  // 01 is not read as a number.
  for (const char* other : {"", "yes", "on", "tRue", " true", "2", "01"}) {
    EXPECT_EQ(ParseBool(other), std::nullopt) << other;
  }
}

// A chain of aliases that would name ten million scalars if expanded.
std::string alias_bomb() {
  // a0 holds ten scalars and each later line names the one before it ten times, so a1 stands for
  // 100 and a2 for 1000. The text grows by one short line per level while the expanded size grows
  // tenfold.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    // Writes the first alias without a comma; the inner loop adds the other nine. For i = 1 the
    // line starts with a1: &a1 [*a0.
    yaml += fmt::format("a{0}: &a{0} [*a{1}", i, i - 1);
    for (int j = 1; j < 10; ++j) yaml += fmt::format(", *a{}", i - 1);
    yaml += "]\n";
  }
  return yaml;
}

TEST(ConfigTest, ParseFailures) {
  const struct {
    std::string yaml;
    const char* message;
  } cases[] = {
      {"privateKey: !!binary '%%%%'", "!!binary value contains invalid base64 data"},
      // Strict standard Base64: padding is required, the URL alphabet is not accepted.
      {"privateKey: !!binary QQ", "!!binary value contains invalid base64 data"},
      {"privateKey: !!binary a-_b", "!!binary value contains invalid base64 data"},
      // The whole document is decoded, not only the keys that are read.
      {"unused: [a, !!binary '*']", "!!binary value contains invalid base64 data"},
      {"a: [\n", "yaml: line 2: end of sequence flow not found"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"a:\n  b: 1\n  b: 2\n", "yaml: line 3: mapping key \"b\" already defined at line 2"},
      {"just text", "yaml: line 1: the document is not a mapping of keys"},
      {"- a\n- b\n", "yaml: line 1: the document is not a mapping of keys"},
      {alias_bomb(), "yaml: document contains excessive aliasing"},
  };
  for (const auto& c : cases) {
    const auto config = Config::Parse(c.yaml);
    // Has to stop the test when parsing succeeds, since the next check reads the error.
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_EQ(config.error().message(), c.message) << c.yaml;
  }
}

// A document that is empty or null counts as a mapping without keys, unlike a bare text or a
// sequence, which Parse refuses.
TEST(ConfigTest, EmptyDocumentHasNoKeys) {
  for (const char* yaml : {"", "# only a comment\n", "---\n", "~"}) {
    const Config config = parse(yaml);
    EXPECT_EQ(config.String("privateKey"), "") << yaml;
    EXPECT_TRUE(config.Strings("peers").empty()) << yaml;
    EXPECT_FALSE(config.Bool("disableTUN")) << yaml;
  }
}

// Cleaning works on the text alone. In a/../../b the first .. cancels a and the second has nothing
// left to cancel, so it stays and gives ../b. Below the root such a .. is dropped, so /../a is /a.
// A path that cancels out completely becomes a single dot.
TEST(ConfigTest, CleanPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a/b/../c", "a/c"},
      {"a//b/./", "a/b"},
      {"/../a", "/a"},
      {"/", "/"},
      {"//a//", "/a"},
      {"a/..", "."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string; afterwards
    // pattern holds the name of the directory it created.
    std::string pattern = (fs::temp_directory_path() / "ostrelld-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Removes the directory with everything in it, so the tests need not delete the files they
  // write.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ConfigFileTest, LoadsThroughACleanedPath) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load opens it.
  std::ofstream(dir_ / "node.yaml") << "pswd: secret\n";
  // "missing" does not exist: the path is cleaned before the file system sees it.
  const auto config = Config::Load((dir_ / "missing" / ".." / "." / "node.yaml").string());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config.value().String("pswd"), "secret");
}

TEST_F(ConfigFileTest, FileErrorsCarryTheSystemText) {
  // 2 << 20 is 2097152 characters, all of them #, which makes one long YAML comment. The content
  // would parse as an empty document, so only the size can cause the refusal.
  std::ofstream(dir_ / "large.yaml") << std::string(2 << 20, '#');
  const std::string d = dir_.string();
  // The messages carry the cleaned path, without the doubled or trailing slash, and name the step
  // that failed. A missing file fails on open, but a directory can be opened for reading and fails
  // only on read.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {d + "//x/../absent.yaml", "open " + d + "/absent.yaml: no such file or directory"},
      {d + "/", "read " + d + ": is a directory"},
      {d + "/large.yaml", "read " + d + "/large.yaml: file too large"},
  };
  for (const auto& c : cases) {
    const auto config = Config::Load(c.path);
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ostrelld::program
