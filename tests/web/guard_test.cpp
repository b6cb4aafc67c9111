/*
 * Tests the web guard helpers: splitting a host from its port, telling loopback addresses and
 * local host names apart from others, comparing secrets, and making API tokens. Most tests walk a
 * table of inputs and use SCOPED_TRACE, so a failure names the input that broke.
 */
#include "web/guard.h"

#include <gtest/gtest.h>

#include <string>

namespace th::web {
namespace {

// Brackets are removed from an IPv6 host. A bare "::1" has no brackets, so its colons are not read
// as a port and the whole text stays the host. Empty input gives an empty host and an empty port.
TEST(SplitHostPort, SplitsOrKeepsTheWholeText) {
  struct Case {
    std::string in, host, port;
  };
  std::vector<Case> cases = {
      {.in = "127.0.0.1:8080", .host = "127.0.0.1", .port = "8080"},
      {.in = "localhost:1", .host = "localhost", .port = "1"},
      {.in = "[::1]:27555", .host = "::1", .port = "27555"},
      {.in = "[::1]", .host = "::1", .port = ""},
      {.in = "::1", .host = "::1", .port = ""},
      {.in = "localhost", .host = "localhost", .port = ""},
      {.in = "[[x]]", .host = "x", .port = ""},
      {.in = "", .host = "", .port = ""},
      {.in = "evil.example:80", .host = "evil.example", .port = "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port] = splitHostPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// Any 127.x.y.z address counts, with or without a port, and so does its ::ffff: mapped form, but
// "localhost." with a trailing dot and the link-local fe80::1 do not.
TEST(IsLoopbackAddr, OnlyThisComputer) {
  struct Case {
    std::string addr;
    bool local;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.8.9.1", true},
      {"127.0.0.1:5000", true},
      {"::1", true},
      {"[::1]:80", true},
      {"::ffff:127.0.0.1", true},
      {"localhost", true},
      {"192.168.1.20", false},
      {"10.0.0.1:80", false},
      {"::ffff:10.0.0.1", false},
      {"fe80::1", false},
      {"localhost.", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(isLoopbackAddr(c.addr), c.local);
  }
}

// Names must match exactly: case differs in "LOCALHOST" and a trailing dot is added in
// "127.0.0.1.", and both are refused.
TEST(LocalHostName, ExactlyTheFourNames) {
  for (std::string_view ok : {"127.0.0.1", "localhost", "[::1]", "::1"}) {
    EXPECT_TRUE(LocalHostName(ok)) << ok;
  }
  for (std::string_view bad :
       {"LOCALHOST", "127.0.0.1.", "localhost.", "192.168.1.2", "evil", ""}) {
    EXPECT_FALSE(LocalHostName(bad)) << bad;
  }
}

TEST(ConstantTimeEqual, LengthAndContent) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  // A token differs from itself in any one byte, first, middle or last, by any one bit.
  const std::string token = NewAPIToken();
  EXPECT_TRUE(ConstantTimeEqual(token, std::string(token)));
  // For the 32-character token these positions are 0, 16 and 31. Flipping each of the 8 bits at
  // each of them gives 24 near-copies, and every one must compare unequal.
  for (size_t at : {size_t{0}, token.size() / 2, token.size() - 1}) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string other = token;
      other[at] = static_cast<char>(other[at] ^ (1 << bit));
      EXPECT_FALSE(ConstantTimeEqual(token, other)) << at << " " << bit;
    }
  }
}

TEST(NewAPIToken, ThirtyTwoLowerHexDigitsFreshEachTime) {
  std::string a = NewAPIToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call must give a different value, so a generator that returns a fixed token fails.
  EXPECT_NE(a, NewAPIToken());
}

}  // namespace
}  // namespace th::web
