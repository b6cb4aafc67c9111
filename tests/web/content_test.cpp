/*
 * Checks the header helpers of web/content.h against tables of inputs and the results they must
 * give. ParseRange takes a Range header and a content size and returns a kind plus (start, length)
 * pairs. HTTPDate writes a date and ParseHTTPDate reads one back. ETagListMatches compares a list
 * of entity tags with one tag, and AcceptEncodingQuality weighs one coding in an Accept-Encoding
 * list. Each table row runs under SCOPED_TRACE, so a failure names its input.
 */
#include "web/content.h"

#include <gtest/gtest.h>

namespace th::web {
namespace {

using Kind = RangeRequest::Kind;

struct RangeCase {
  std::string header;
  uint64_t size;
  Kind kind;
  // The expected (start, length) pairs, empty in every row whose kind is not kRanges.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
};

TEST(ParseRange, FollowsTheByteRangeRules) {
  // A suffix range counts back from the size, so "-200" of 1000 starts at 800. An end past the
  // size is clipped, so "900-5000" gives 100 bytes. A list whose ranges all lie outside the
  // content is unsatisfiable, yet "5-6" survives beside one that does. Anything malformed,
  // reversed or overflowing falls back to the whole content.
  const RangeCase cases[] = {
      {"bytes=0-99", 1000, Kind::kRanges, {{0, 100}}},
      {"bytes=500-", 1000, Kind::kRanges, {{500, 500}}},
      {"bytes=-200", 1000, Kind::kRanges, {{800, 200}}},
      {"bytes=-5000", 1000, Kind::kRanges, {{0, 1000}}},
      {"bytes=900-5000", 1000, Kind::kRanges, {{900, 100}}},
      {"BYTES= 1-1 , 3-4", 10, Kind::kRanges, {{1, 1}, {3, 2}}},
      {"bytes=1000-", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 1000, Kind::kUnsatisfiable, {}},
      {"bytes=0-0", 0, Kind::kUnsatisfiable, {}},
      {"bytes=2000-3000, 5-6", 1000, Kind::kRanges, {{5, 2}}},
      {"bytes=5-1", 1000, Kind::kWhole, {}},
      {"bytes=a-b", 1000, Kind::kWhole, {}},
      {"bytes=1", 1000, Kind::kWhole, {}},
      {"bytes=", 1000, Kind::kWhole, {}},
      {"items=0-1", 1000, Kind::kWhole, {}},
      {"bytes=99999999999999999999-", 1000, Kind::kWhole, {}},
      {"bytes=+1-2", 1000, Kind::kWhole, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    RangeRequest r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // ASSERT rather than EXPECT, so a count mismatch stops before r.ranges is indexed past its
    // end.
    ASSERT_EQ(r.ranges.size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(r.ranges[i].start, c.ranges[i].first);
      EXPECT_EQ(r.ranges[i].length, c.ranges[i].second);
    }
  }
}

TEST(ParseRange, TooManyRangesAreIgnored) {
  std::string header = "bytes=0-0";
  // Builds 65 single-byte ranges, 0-0 through 64-64, and the whole header is then ignored.
  for (int i = 1; i < 65; ++i) header += "," + std::to_string(i) + "-" + std::to_string(i);
  EXPECT_EQ(ParseRange(header, 1000).kind, Kind::kWhole);
}

TEST(HTTPDate, WritesAndReadsTheThreeForms) {
  // Only the first form is written, but all three forms must parse back to this same instant.
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(HTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(form);
    auto parsed = ParseHTTPDate(form);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, t);
  }
  // Text that is not a date gives no value, and so does a valid date with text after it.
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing").has_value());
}

TEST(ETagListMatches, ComparesWeaklyAndReadsLists) {
  // A W/ prefix is ignored when comparing and "*" matches any tag. An unquoted name or an empty
  // tag never matches.
  EXPECT_TRUE(ETagListMatches(R"("a")", R"("a")"));
  EXPECT_TRUE(ETagListMatches(R"(W/"a")", R"("a")"));
  EXPECT_TRUE(ETagListMatches(R"("x", "a")", R"("a")"));
  EXPECT_TRUE(ETagListMatches("*", R"("a")"));
  EXPECT_FALSE(ETagListMatches(R"("b")", R"("a")"));
  EXPECT_FALSE(ETagListMatches("a", R"("a")"));
  EXPECT_FALSE(ETagListMatches(R"("a")", ""));
}

TEST(AcceptEncodingQuality, ReadsTheListWithItsWeights) {
  struct Case {
    std::string header, coding;
    int quality;
  };
  // Quality is given in thousandths: "q=0.5" gives 500, no q gives 1000, and an unlisted coding
  // gives 0 unless "*" covers it. An explicit entry overrides "*", so "*;q=0.1, br;q=0" gives br 0
  // but gzip 100. Names compare without case, "x-gzip" counts as gzip, other parameters are
  // skipped, and a q above 1 or not a number counts as absent.
  const Case cases[] = {
      {"", "gzip", 0},
      {"gzip", "gzip", 1000},
      {"gzip, deflate, br", "br", 1000},
      {"GZip", "gzip", 1000},
      {"x-gzip", "gzip", 1000},
      {"x-gzip", "br", 0},
      {"br;q=0.5, gzip", "br", 500},
      {"br ; Q=0.25", "br", 250},
      {"gzip;q=0", "gzip", 0},
      {"gzip;q=0.000", "gzip", 0},
      {"gzip;q=1.000", "gzip", 1000},
      {"gzip;q=1.5", "gzip", 0},        // malformed: as if absent
      {"gzip;q=abc, *", "gzip", 1000},  // ... so "*" speaks for it
      {"gzip;q=0.1234", "gzip", 0},
      {"*", "br", 1000},
      {"*;q=0.1, br;q=0", "br", 0},
      {"*;q=0.1, br;q=0", "gzip", 100},
      {"identity", "gzip", 0},
      {"deflate", "gzip", 0},
      {"gzip;level=9;q=0.7", "gzip", 700},
      {" , ,gzip;q=0.3,", "gzip", 300},
      {"gzipx", "gzip", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " / " + c.coding);
    EXPECT_EQ(AcceptEncodingQuality(c.header, c.coding), c.quality);
  }
}

}  // namespace
}  // namespace th::web
