/*
 * Tests RFC 3339 parsing and nanosecond formatting, and the fake clock that is moved forward by
 * hand.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

namespace th::util {
namespace {

TEST(Clock, RFC3339RoundTripKeepsFractions) {
  auto t = ParseRFC3339("2026-12-14T13:53:12.25+08:00");
  ASSERT_TRUE(t.ok());
  // Formatting with nanoseconds and parsing again must give the same instant, so the .25 fraction
  // survives.
  auto again = ParseRFC3339(FormatRFC3339Nano(*t));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *t);
  // 13:53:12.25 at +08:00 is 05:53:12.25 UTC, so both spellings parse to one instant.
  EXPECT_EQ(*ParseRFC3339("2026-12-14T05:53:12.25Z"), *t);
  EXPECT_TRUE(ParseRFC3339("2261-12-31T23:59:59Z").ok());
}

TEST(Clock, RFC3339RejectsMalformed) {
  // Refused: no text, a date alone, month 13, a time without an offset, a dot without digits, and
  // an offset without a colon.
  for (const char* bad : {"", "2026-12-14", "2026-13-14T00:00:00Z", "2026-12-14T00:00:00",
                          "2026-12-14T00:00:00.Z", "2026-12-14T00:00:00+0800",
                          // beyond what the nanosecond clock holds: refused, not wrapped
                          "4052-01-02T03:04:05.5+08:00", "1000-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).ok());
  }
}

TEST(Clock, FakeClockAdvances) {
  FakeClock c(SysTime{});
  c.Advance(std::chrono::minutes(6));
  EXPECT_EQ(c.Now() - SysTime{}, std::chrono::minutes(6));
}

}  // namespace
}  // namespace th::util
