/*
 * Tests JavaMajorOf, which reads the minimum Java major version from a mod's java dependencies.
 * The first test covers range syntaxes one at a time, the second how several dependencies combine.
 */
#include <gtest/gtest.h>

#include "modinfo/modinfo.h"

namespace th::modinfo {
namespace {

Dep Java(std::string range) {
  return Dep{.ID = "java", .Range = std::move(range), .Required = true};
}

TEST(JavaMajorOf, ReadsTheLowerBoundOfEachRangeStyle) {
  struct Case {
    std::string range;
    int want;
  };
  // Only a lower bound counts: >=, >, ^, ~, [ or (, or a bare version, whose first number is
  // taken. Quotes are dropped. Alternatives joined by || give the smallest, and an unbounded
  // alternative gives 0. Values outside 8 to 40, and 1.8, give 0.
  const std::vector<Case> cases = {
      {">=17", 17},
      {">= 17", 17},
      {">17", 17},
      {"> 21", 21},
      {">=17 || >=21", 17},
      {">=21 || >=17", 17},
      {">=17 || *", 0},
      {"*", 0},
      {"", 0},
      {"1.8", 0},
      {"8", 8},
      {"17.0.1", 17},
      {"[17,)", 17},
      {"(,21]", 0},
      {"[21]", 21},
      {"( 16 , 22 )", 16},
      {"^17", 17},
      {"~ 21", 21},
      {"<21", 0},
      {"<=21 >=17", 17},
      {">=", 0},
      {">= \"17\"", 17},
      {"'21'", 21},
      {"41", 0},
      {"7", 0},
      {"0017", 0},
      {"040", 40},
      {"java17", 0},
      {" >=17\t<22 ", 17},
      {">=1.8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    EXPECT_EQ(JavaMajorOf(Mod{.Deps = {Java(c.range)}}), c.want);
  }
}

TEST(JavaMajorOf, TakesTheLargestOverJavaDependenciesOnly) {
  // The largest minimum across dependencies wins. IDs match after trimming and in any case, even
  // when the dependency is not required. Other IDs are ignored, and an incompatible kind is
  // skipped.
  EXPECT_EQ(JavaMajorOf(Mod{}), 0);
  EXPECT_EQ(JavaMajorOf(Mod{.Deps = {Java(">=17"), Java(">=21")}}), 21);
  EXPECT_EQ(JavaMajorOf(Mod{.Deps = {Java(">=21"), Java(">=17")}}), 21);
  EXPECT_EQ(JavaMajorOf(Mod{.Deps = {{.ID = " JAVA ", .Range = ">=16"}}}), 16);
  EXPECT_EQ(JavaMajorOf(Mod{.Deps = {{.ID = "minecraft", .Range = ">=17"}}}), 0);
  EXPECT_EQ(JavaMajorOf(Mod{
                .Deps = {{.ID = "java", .Range = ">=25", .Kind = "incompatible"}, Java(">=17")}}),
            17);
}

}  // namespace
}  // namespace th::modinfo
