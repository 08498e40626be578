/*
 * Checks how failures are built, worded and matched. A Failure starts from an Error value, a text
 * or a system code, and each wrap puts a prefix before the message while keeping the inner failure
 * as its cause. Matching by code or by message therefore has to look through the chain, and Result
 * and Status carry such failures to callers.
 */
#include "corbel/types/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace corbel::types {
namespace {

TEST(ErrorTest, ToString) {
  // Values without a name, such as 12, print as their number instead.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "ErrUndefined"}, {3, "ErrClosed"},      {11, "ErrBadKey"},
      {12, "Error(12)"},   {1000, "Error(1000)"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(to_string(static_cast<Error>(value)), want) << value;
  }
}

TEST(ErrorTest, FailureFromErrorCarriesItsName) {
  const Failure f(Error::ErrTimeout);
  EXPECT_EQ(f.message(), "ErrTimeout");
  EXPECT_EQ(f.code().message(), "ErrTimeout");
  EXPECT_TRUE(f.is(Error::ErrTimeout));
  EXPECT_FALSE(f.is(Error::ErrClosed));
  EXPECT_EQ(f.cause(), nullptr);
}

TEST(ErrorTest, WrapPrefixesTheMessageAndKeepsTheChain) {
  const Failure inner = Failure::wrap("read", Error::ErrClosed);
  const Failure outer = Failure::wrap("link", inner);
  EXPECT_EQ(inner.message(), "read: ErrClosed");
  EXPECT_EQ(outer.message(), "link: read: ErrClosed");

  EXPECT_TRUE(outer.is(Error::ErrClosed));
  EXPECT_FALSE(outer.is(Error::ErrTimeout));
  EXPECT_TRUE(outer.has_message("read: ErrClosed"));
  EXPECT_TRUE(outer.has_message("ErrClosed"));
  // A message matches only as the whole text of one link in the chain; "read" is just a prefix
  // within one.
  EXPECT_FALSE(outer.has_message("read"));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "read: ErrClosed");
}

TEST(ErrorTest, TextFailuresMatchByMessageNotByCode) {
  const Failure f = Failure::wrap("dial", Failure::text("no route"));
  EXPECT_EQ(f.message(), "dial: no route");
  EXPECT_TRUE(f.has_message("no route"));
  // Text failures use their own category: code 1 there is not ErrEncode.
  EXPECT_FALSE(f.is(Error::ErrEncode));
}

TEST(ErrorTest, SystemFailureKeepsTheCode) {
  // The expected text comes from the code itself, since its wording varies by platform.
  const auto code = std::make_error_code(std::errc::connection_refused);
  const Failure f = Failure::wrap("connect", Failure::system(code));
  EXPECT_TRUE(f.is(code));
  EXPECT_EQ(f.message(), "connect: " + code.message());
}

TEST(ErrorTest, ResultAndStatus) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);

  Result<int> bad = Error::ErrBadKey;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(Error::ErrBadKey));

  EXPECT_TRUE(Status::success().ok());
  const Status failed = Failure::wrap("ctx", Error::ErrDecode);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.is(Error::ErrDecode));
  EXPECT_FALSE(failed.is(Error::ErrEncode));
  // A success matches no error, so is() can be asked without testing ok() first.
  EXPECT_FALSE(Status::success().is(Error::ErrDecode));
}

}  // namespace
}  // namespace corbel::types
