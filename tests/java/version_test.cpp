/*
 * Tests runtimeMajor, which reads the major from a version string, and BannerVersion, which takes
 * the quoted version from a -version banner.
 */
#include "java/version.h"

#include <gtest/gtest.h>

#include "java/fixture.h"

namespace th::java {
namespace {

TEST(RuntimeMajor, ReadsOldAndNewNumbering) {
  struct Case {
    const char* text;
    int major;
  };
  // A leading "1." gives the next number ("1.8.0_401" is 8), but "1.x" stays 1. Suffixes such as
  // "-ea" or "+8" are ignored. Leading dashes are skipped ("--17" is 17), while "v17" or text with
  // no digits gives 0, and so does the overflowing "99999999999".
  const Case cases[] = {
      {.text = "1.8.0_401", .major = 8},  {.text = "1.8.0_392", .major = 8},
      {.text = "17.0.2", .major = 17},    {.text = "17.0.2+8", .major = 17},
      {.text = "21", .major = 21},        {.text = "25-ea", .major = 25},
      {.text = "1", .major = 1},          {.text = "1.x", .major = 1},
      {.text = "", .major = 0},           {.text = "abc", .major = 0},
      {.text = "v17", .major = 0},        {.text = "--17", .major = 17},
      {.text = "11.0.20.1", .major = 11}, {.text = "99999999999", .major = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runtimeMajor(c.text), c.major);
  }
}

TEST(BannerVersion, TakesTheFirstQuotedVersion) {
  struct Case {
    std::string banner;
    std::optional<std::string> version;
  };
  // The first quoted version wins over a later one, and a leading "Picked up" line is passed over.
  // Empty quotes, two spaces before the quote, or no quotes give nullopt.
  const Case cases[] = {
      {.banner = test::kBanner8, .version = "1.8.0_392"},
      {.banner = test::kBanner17, .version = "17.0.2"},
      {.banner = test::kBanner21, .version = "21"},
      {.banner = test::kBannerOpenJ9, .version = "11.0.20.1"},
      {.banner = "java version \"1.8.0_401\"\nopenjdk version \"17\"\n", .version = "1.8.0_401"},
      {.banner = "Picked up JAVA_TOOL_OPTIONS: -Xmx1g\nopenjdk version \"21.0.3\" 2024-04-16\n",
       .version = "21.0.3"},
      {.banner = "garbage output\n", .version = std::nullopt},
      {.banner = "openjdk version \"\"\n", .version = std::nullopt},
      {.banner = "openjdk version  \"17\"\n", .version = std::nullopt},
      {.banner = "openjdk version 17\n", .version = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banner);
    EXPECT_EQ(BannerVersion(c.banner), c.version);
  }
}

}  // namespace
}  // namespace th::java
