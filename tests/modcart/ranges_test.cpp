// Version ranges of mod jars: Maven intervals and Fabric comparison terms.
#include "modcart/ranges.h"

#include <gtest/gtest.h>

namespace th::modcart {
namespace {

struct RangeCase {
  const char* version;
  const char* range;
  bool want;
};

TEST(InRange, DecidesEveryKindOfRange) {
  const RangeCase cases[] = {
      {"1.20.1", "", true},
      {"3.0", "*", true},
      {"47.2.0", "[47,)", true},
      {"46.0.1", "[47,)", false},
      {"1.0", "[1.0]", true},
      {"1.0.1", "[1.0]", false},
      {"2.0", "[1.0,2.0)", false},
      {"2.0", "[1.0,2.0]", true},
      {"1.0", "(1.0,2.0)", false},
      {"1.5", "[1.0,1.2),[1.4,2.0)", true},
      {"1.3", "[1.0,1.2),[1.4,2.0)", false},
      {"0.1", "[1.0,2.0", true},  // no closing bracket: unreadable
      {"0.1", "(1.0)", true},     // unreadable
      {"0.15.11", ">=0.14.21", true},
      {"0.14.0", ">=0.14.21", false},
      {"1.20.4", "~1.20.1", true},
      {"1.21", "~1.20.1", false},
      {"1.5.0", "^1.2.3", true},
      {"2.0.0", "^1.2.3", false},
      {"0.4.9", "^0.4.0", true},
      {"0.5.1", "^0.4.0", false},
      {"1.20.1", "1.20.x", true},
      {"1.21", "1.20.x", false},
      {"1.20", "=1.20.x", true},
      {"1.20.1", ">=1.20 <1.21", true},
      {"1.21.1", ">=1.20 <1.21", false},
      {"1.19.2", "1.18.2", true},  // a bare version is a lower bound
      {"1.17", "1.18.2 || 1.19.2", false},
      {"1.20.1", ">1.20.x", true},  // unreadable
      {"1.0", "latest", true},      // unreadable
      {"0.9", ">= 1.0", true},      // the lone ">=" term is unreadable
      {"0.9", ">=1.0 || ", true},   // the empty alternative is unreadable
      {"2.0", "<1.0 foo", false},   // the first term fails before foo is read
      // Beyond the table: blanks around the range, an empty interval, a lower limit only.
      {"1.0", "  [1.0,)  ", true},
      {"0.1", "[]", true},
      {"9.9", "(,1.0]", false},
      {"1.0-beta", "[1.0,)", false},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " in " + c.range);
    EXPECT_EQ(InRange(c.version, c.range), c.want);
  }
}

struct CompareCase {
  const char* a;
  const char* b;
  int want;
};

TEST(CompareVersion, OrdersPartsPreReleasesAndBuilds) {
  const CompareCase cases[] = {
      {"1.0", "1.0.0", -1},
      {"1.10", "1.9", 1},
      {"1.0-beta", "1.0", -1},
      {"1.0-alpha", "1.0-beta", -1},
      {"1.0+abc", "1.0", 0},
      {"1.2a", "1.2b", -1},
      // Equal numbers written differently are equal, and the next part decides.
      {"01", "1", 0},
      {"1.01.3", "1.1.2", 1},
      {"1.010", "1.9", 1},
      {"99999999999999999999999.1", "99999999999999999999998.9", 1},
      {" 2.0 ", "2.0", 0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersion(c.a, c.b), c.want);
    EXPECT_EQ(compareVersion(c.b, c.a), -c.want);
  }
}

TEST(VersionParts, CoreAndNumbersStopAtTheFirstNonNumber) {
  EXPECT_EQ(core(" 1.2.3-rc.1+build.5 "), "1.2.3");
  EXPECT_EQ(numParts("1.20.x"), (std::vector<int64_t>{1, 20}));
  EXPECT_EQ(numParts("v1.2"), std::vector<int64_t>{});
  EXPECT_TRUE(samePrefix("1.20", "1.20.0", 3));
  EXPECT_FALSE(samePrefix("1.20.1", "1.20.2", 3));
  EXPECT_TRUE(hasWildcard("1.*"));
  EXPECT_FALSE(hasWildcard("1.x1"));
  EXPECT_TRUE(wildcardMatch("1.20.4+fabric", "1.20.X"));
  EXPECT_FALSE(wildcardMatch("1.2", "1.2.3"));
}

}  // namespace
}  // namespace th::modcart
