/*
 * Exercises the logger through a real temporary file, so the tests check the bytes that end up on
 * disk. Each test logs through the fixture's log_, then reads the file back with messages(), which
 * checks and strips the timestamps so that the expected text is the same on each run. Reading does
 * not consume anything, so a later check in the same test sees the earlier lines again. The fatal
 * path ends the process and is tested apart, on stderr.
 */
#include "corbel/types/logger.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace corbel::types {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  // Everything written so far.
  std::string output() {
    // Reading runs to end of file, which leaves the position at the end and lets the next log call
    // write there directly.
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string out;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_.get())) > 0) out.append(buf, n);
    return out;
  }

  // The messages with each line's timestamp checked and removed.
  std::string messages() {
    static constexpr std::string_view kStamp = "dddd/dd/dd dd:dd:dd ";  // d: a digit
    const std::string out = output();
    std::string result;
    std::size_t line = 0;
    while (line < out.size()) {
      const std::size_t end = out.find('\n', line);
      // The length check comes first because the loop below indexes the full 20 characters of the
      // stamp.
      if (end == std::string::npos || end - line < kStamp.size()) {
        ADD_FAILURE() << "malformed output: " << out;
        break;
      }
      for (std::size_t i = 0; i < kStamp.size(); ++i) {
        const char c = out[line + i];
        const bool ok =
            kStamp[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == kStamp[i];
        if (!ok) ADD_FAILURE() << "bad timestamp in: " << out.substr(line, end + 1 - line);
      }
      // For "2024/01/02 03:04:05 hello 42\n" the newline is at 28, so 28 + 1 - 0 - 20 = 9
      // characters are kept, newline included.
      result.append(out, line + kStamp.size(), end + 1 - line - kStamp.size());
      line = end + 1;
    }
    return result;
  }

  // Declared before log_, which borrows the raw pointer: the file is opened first and closed last.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file_{std::tmpfile(), &std::fclose};
  Logger log_{file_.get()};
};

TEST_F(LoggerTest, LineFormat) {
  ASSERT_NE(file_, nullptr);
  log_.Printf("hello {}", 42);
  EXPECT_EQ(messages(), "hello 42\n");
  EXPECT_EQ(output().size(), std::string_view("2024/01/02 03:04:05 hello 42\n").size());
}

TEST_F(LoggerTest, NewlineIsAddedOnlyWhenMissing) {
  log_.Printf("one\n");
  log_.Printf("two");
  log_.Printf("");
  EXPECT_EQ(messages(), "one\ntwo\n\n");
}

TEST_F(LoggerTest, LevelsAreFilteredButPlainMessagesAlwaysWritten) {
  log_.Infof("info {}", 1);
  log_.Infoln("info", 2);
  log_.Warnln("warn");
  log_.Errorf("error");
  log_.Debugf("debug");
  log_.Traceln("trace");
  log_.Printf("plain");
  EXPECT_EQ(messages(), "plain\n");

  log_.enable(LogLevel::info);
  log_.Infof("info {}", 3);
  log_.Debugln("debug");
  log_.disable(LogLevel::info);
  log_.Infoln("info", 4);
  EXPECT_EQ(messages(), "plain\ninfo 3\n");
  EXPECT_FALSE(log_.enabled(LogLevel::debug));
  EXPECT_FALSE(log_.enabled(LogLevel::trace));
  EXPECT_TRUE(log_.enabled(LogLevel::fatal));
}

TEST_F(LoggerTest, PrintlnSeparatesEveryOperandWithASpace) {
  log_.Println("a", 1, "b");
  // An empty operand still gets its separator, hence the leading space here and the trailing one
  // below.
  log_.Println("", "x");
  log_.Println("y", "");
  log_.Println();
  EXPECT_EQ(messages(), "a 1 b\n x\ny \n\n");
}

TEST(LoggerDeathTest, FatalfWritesAndExits) {
  EXPECT_EXIT(
      {
        Logger log(stderr);
        log.Fatalf("cannot start: {}", "boom");
      },
      ::testing::ExitedWithCode(1), "cannot start: boom");
}

}  // namespace
}  // namespace corbel::types
