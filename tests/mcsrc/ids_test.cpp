/*
 * Table tests for the ID filter, the Check* wrappers that turn a rejection into an error naming
 * the value, URL path-segment escaping and BaseName.
 */
#include "mcsrc/ids.h"

#include <gtest/gtest.h>

namespace th::mcsrc {
namespace {

// IDs with letters, '-', '+' and single dots pass; empty strings, any "..", either slash, spaces,
// '%' and '?' fail, so an escaped dot pair is refused as well.
TEST(SafeID, AcceptsVersionsAndRejectsPathTricks) {
  struct Case {
    const char* value;
    bool safe;
  } cases[] = {
      {"1.20.1", true},
      {"1.21.4-rc1", true},
      {"3.4.0-SNAPSHOT", true},
      {"0.14.9+build.1", true},
      {"20.2.3-beta", true},
      {"b1.7.3", true},
      {"", false},
      {"..", false},
      {"1..2", false},
      {"../../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"1.20 1", false},
      {"%2e%2e", false},
      {"1.20.1?x=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SafeID(c.value), c.safe);
  }
}

TEST(SafeID, ChecksNameTheValueInTheirMessage) {
  EXPECT_EQ(CheckVersionID("../x").error().message(), "游戏版本号不合法: ../x");
  EXPECT_EQ(CheckBuildID("1/2").error().message(), "构建号不合法: 1/2");
  EXPECT_EQ(CheckFileName("..").error().message(), "文件名不合法: ..");
  EXPECT_TRUE(CheckVersionID("1.20.1").ok());
}

// '.' stays as is, while '+', space, '/' and '&' become percent escapes with upper-case hex.
TEST(EscapeSegment, EncodesEverythingButUnreserved) {
  EXPECT_EQ(EscapeSegment("1.20.1"), "1.20.1");
  EXPECT_EQ(EscapeSegment("0.14+build"), "0.14%2Bbuild");
  EXPECT_EQ(EscapeSegment("a b/c&d"), "a%20b%2Fc%26d");
}

// A trailing slash is dropped first, so "dir/" yields "dir"; a last element of ".." is returned
// unchanged.
TEST(BaseName, TakesTheLastPathElement) {
  EXPECT_EQ(BaseName("paper-1.21.4-100.jar"), "paper-1.21.4-100.jar");
  EXPECT_EQ(BaseName("dir/sub/leaves-1.21.jar"), "leaves-1.21.jar");
  EXPECT_EQ(BaseName("dir/"), "dir");
  EXPECT_EQ(BaseName("a/.."), "..");
}

}  // namespace
}  // namespace th::mcsrc
