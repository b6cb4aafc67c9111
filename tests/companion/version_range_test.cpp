/*
 * Checks version comparison and the matching of versions against bracket-interval ranges.
 * CompareVersion splits on dots and dashes and drops empty fields. It compares numeric fields as
 * numbers and falls back to byte order for text or fields too big for 64 bits. A version with a
 * further field sorts higher. InRange accepts any version for an empty or "*" range and treats a
 * bare version as a lower bound. It tests each comma-separated interval, and inInterval judges one
 * interval.
 */
#include "companion/version_range.h"

#include <gtest/gtest.h>

#include <string>

namespace th::companion {
namespace {

TEST(CompareVersion, Fields) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.0", "1.0", 0},
      {"1.0-beta", "1.0", 1},  // a further field against nothing
      {"1.0", "1.0-beta", -1},
      {"1.10", "1.9", 1},
      {"1.x", "1.9", 1},  // text against number: bytes
      {"01", "1", 1},
      {"13.0.11+neoforge", "13.0.8", 1},
      {"1.21.1-1.5.0", "1.21.1-1.5", 1},
      {"1..2", "1.2", 0},  // empty fields are dropped
      {"1-5", "1.5", 0},
      {"99999999999999999999", "2", 1},  // too big for 64 bits: bytes
      {"", "0", -1},
  };
  for (const Case& c : cases) {
    // "1.x" against "1.9" compares the bytes "x" and "9", and "x" is greater. "01" against "1" is
    // also bytewise. "1..2" equals "1.2" once the empty field is dropped.
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(InRange, Table) {
  struct Case {
    std::string version, range;
    bool want;
  } cases[] = {
      {"1.21.1-1.4.3", "[1.21.1-1.4.0,1.21.1-1.5)", true},
      {"1.21.1-1.5.0", "[1.21.1-1.4.0,1.21.1-1.5)", false},
      {"1.21.1-1.4.0", "[1.21.1-1.4.0,1.21.1-1.5)", true},
      {"13.0.11+neoforge", "[13.0.8,)", true},
      {"47.4.28", "[47,)", true},
      {"46.9", "[47,)", false},
      {"1.2", "1.2", true},
      {"1.10", "1.9", true},
      {"1.x", "1.9", true},
      {"1.1", "1.2", false},
      {"1.5", "[1.5]", true},
      {"1-5", "[1.5]", true},
      {"1.5.0", "[1.5]", false},
      {"1.5", "(1.5)", false},
      {"3.1", "[1,2),[3,4)", true},
      {"2.5", "[1,2),[3,4)", false},
      {"2", "[1,2)", false},
      {"2", "[1,2]", true},
      {"1", "(1,2]", false},
      {"0.1", "(,1]", true},
      {"anything", "", true},
      {"anything", " * ", true},
      {"1.0", "]1.0[", false},  // no interval found
      {"1.0", "[", false},
      {"1.0", "(1.0,2.0", false},
      {"1.0", "x(0,2)", true},  // text outside intervals is skipped
  };
  for (const Case& c : cases) {
    // Examples: "1.10" is in the bare range "1.9" because 10 > 9. "1.5.0" is outside "[1.5]"
    // because it has an extra field. A version is in "[1,2),[3,4)" if any one interval holds it.
    // An unclosed or reversed bracket finds no interval, while "x" before an interval is skipped.
    EXPECT_EQ(InRange(c.version, c.range), c.want) << c.version << " in " << c.range;
  }
}

TEST(InInterval, Usable) {
  // The second member is false for the unclosed "[" and for intervals that can hold no version. In
  // "[1,)", "0" is outside while the interval stays usable.
  EXPECT_EQ(inInterval("1", "["), std::make_pair(false, false));
  EXPECT_EQ(inInterval("1.5", "(1.5)"), std::make_pair(false, false));
  EXPECT_EQ(inInterval("1.5", "[1.5)"), std::make_pair(false, false));
  EXPECT_EQ(inInterval("1.5", "[1.5]"), std::make_pair(true, true));
  EXPECT_EQ(inInterval("9", "[1,)"), std::make_pair(true, true));
  EXPECT_EQ(inInterval("0", "[1,)"), std::make_pair(false, true));
}

}  // namespace
}  // namespace th::companion
