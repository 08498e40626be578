// The SOCKS5 client's messages: what it sends, and how it judges every answer a proxy can give.
#include "src/core/socks5.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrelld::core::socks5 {
namespace {

TEST(Socks5Target, HostAndPortFromThePath) {
  const struct {
    std::string text;
    std::string host;  // empty: refused with `error`
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"peer.test:9", "peer.test", 9, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {std::string(255, 'a') + ":1", std::string(255, 'a'), 1, ""},
      {"", "", 0, "socks5: no target: the URI's path must name host:port"},
      {"peer.test", "", 0, "socks5: target: address peer.test: missing port in address"},
      {"peer.test:0", "", 0, "socks5: target peer.test:0: invalid port"},
      {"peer.test:65536", "", 0, "socks5: target peer.test:65536: invalid port"},
      {"peer.test:x", "", 0, "socks5: target peer.test:x: invalid port"},
      {":9", "", 0, "socks5: target has no host"},
      {std::string(256, 'a') + ":1", "", 0, "socks5: target host is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseTarget(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

TEST(Socks5Requests, NamesGoAsNamesAndLiteralsAsAddresses) {
  EXPECT_EQ(greeting(false), (Bytes{5, 1, 0}));
  EXPECT_EQ(greeting(true), (Bytes{5, 2, 0, 2}));
  EXPECT_EQ(*connectRequest({"peer.test", 0x1234}),
            (Bytes{5, 1, 0, 3, 9, 'p', 'e', 'e', 'r', '.', 't', 'e', 's', 't', 0x12, 0x34}));
  EXPECT_EQ(*connectRequest({"10.1.2.3", 80}), (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0, 80}));
  EXPECT_EQ(*connectRequest({"::1", 443}),
            (Bytes{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}));
  EXPECT_EQ(connectRequest({std::string(256, 'a'), 1}).error().message(),
            "socks5: target host is longer than 255 bytes");

  EXPECT_EQ(*passwordRequest({"user", "p@ss"}),
            (Bytes{1, 4, 'u', 's', 'e', 'r', 4, 'p', '@', 's', 's'}));
  EXPECT_EQ(*passwordRequest({"u", ""}), (Bytes{1, 1, 'u', 0}));
  EXPECT_EQ(passwordRequest({"", "x"}).error().message(), "socks5: empty user name");
  EXPECT_EQ(passwordRequest({std::string(256, 'u'), ""}).error().message(),
            "socks5: user name is longer than 255 bytes");
  EXPECT_EQ(passwordRequest({"u", std::string(256, 'p')}).error().message(),
            "socks5: password is longer than 255 bytes");
}

TEST(Socks5Answers, MethodChoiceAndAuthentication) {
  const struct {
    std::array<std::uint8_t, 2> answer;
    bool offeredPassword;
    std::optional<method> chosen;
    std::string error;
  } choices[] = {
      {{5, 0}, false, method::none, ""},
      {{5, 0}, true, method::none, ""},
      {{5, 2}, true, method::password, ""},
      {{5, 2}, false, {}, "socks5: proxy chose authentication method 2, which was not offered"},
      {{5, 1}, true, {}, "socks5: proxy chose authentication method 1, which was not offered"},
      {{5, 0xff},
       false,
       {},
       "socks5: proxy requires authentication: give user:password@ in the URI"},
      {{5, 0xff}, true, {}, "socks5: proxy accepts neither no authentication nor a password"},
      {{4, 0}, false, {}, "socks5: proxy answered the greeting with version 4, not 5"},
      {{'H', 'T'}, false, {}, "socks5: proxy answered the greeting with version 72, not 5"},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(testing::PrintToString(c.answer) + (c.offeredPassword ? " password" : ""));
    const auto got = parseChoice(c.answer, c.offeredPassword);
    if (c.chosen) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.chosen);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  const struct {
    std::array<std::uint8_t, 2> answer;
    std::string error;  // empty: accepted
  } auths[] = {
      {{1, 0}, ""},
      {{1, 1}, "socks5: proxy refused the user name and password (status 1)"},
      {{1, 0xff}, "socks5: proxy refused the user name and password (status 255)"},
      {{5, 0}, "socks5: proxy answered the user name and password with version 5, not 1"},
  };
  for (const auto& c : auths) {
    SCOPED_TRACE(testing::PrintToString(c.answer));
    const auto got = parseAuthReply(c.answer);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.error);
  }
}

// The head of a reply tells its whole length, so that not one byte of the proxied stream behind it
// is read; a malformed or refusing reply is an error that names what was wrong.
TEST(Socks5Answers, ReplyToConnect) {
  const struct {
    std::array<std::uint8_t, kReplyHeadSize> head;
    std::size_t length;  // 0: refused with `error`
    std::string error;
  } cases[] = {
      {{5, 0, 0, 1, 127}, 10, ""},
      {{5, 0, 0, 4, 0xfe}, 22, ""},
      {{5, 0, 0, 3, 9}, 16, ""},
      {{5, 0, 7, 1, 0}, 10, ""},  // the reserved byte is not looked at
      {{5, 0, 0, 3, 255}, kMaxReplySize, ""},
      {{5, 0, 0, 3, 0}, 0, "socks5: proxy's reply has an empty domain name"},
      {{5, 0, 0, 0, 0}, 0, "socks5: proxy's reply has unknown address type 0"},
      {{5, 0, 0, 2, 0}, 0, "socks5: proxy's reply has unknown address type 2"},
      {{5, 0, 0, 0xff, 0}, 0, "socks5: proxy's reply has unknown address type 255"},
      {{4, 0, 0, 1, 0}, 0, "socks5: proxy answered the connect request with version 4, not 5"},
      {{'H', 'T', 'T', 'P', '/'},
       0,
       "socks5: proxy answered the connect request with version 72, not 5"},
      {{5, 1, 0, 1, 0}, 0, "socks5: proxy could not connect: general SOCKS server failure (1)"},
      {{5, 2, 0, 1, 0},
       0,
       "socks5: proxy could not connect: connection not allowed by ruleset (2)"},
      {{5, 3, 0, 1, 0}, 0, "socks5: proxy could not connect: network unreachable (3)"},
      {{5, 4, 0, 1, 0}, 0, "socks5: proxy could not connect: host unreachable (4)"},
      {{5, 5, 0, 1, 0}, 0, "socks5: proxy could not connect: connection refused (5)"},
      {{5, 6, 0, 1, 0}, 0, "socks5: proxy could not connect: TTL expired (6)"},
      {{5, 7, 0, 1, 0}, 0, "socks5: proxy could not connect: command not supported (7)"},
      {{5, 8, 0, 1, 0}, 0, "socks5: proxy could not connect: address type not supported (8)"},
      {{5, 9, 0, 1, 0}, 0, "socks5: proxy could not connect: unknown reply code (9)"},
      {{5, 0xff, 0, 3, 255}, 0, "socks5: proxy could not connect: unknown reply code (255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    const auto got = replyLength(c.head);
    if (c.length) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.length);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ostrelld::core::socks5
