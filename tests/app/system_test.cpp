/*
 * Tests ParseHexColor, the OS version naming rule, and the memory and disk queries on the running
 * machine.
 */
#include "app/system.h"

#include <gtest/gtest.h>

#include "support/scoped_temp_dir.h"

namespace th::app {
namespace {

TEST(ParseHexColor, AcceptsSixDigitsAndLowersThem) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Only "#" followed by exactly six hex digits is accepted, with no spaces around it, and the
  // digits are lowercased.
  for (const Case& c :
       {Case{"#A1b2C3", "#a1b2c3"}, Case{"#000000", "#000000"}, Case{"#abcde", std::nullopt},
        Case{"#abcdef0", std::nullopt}, Case{"abcdef", std::nullopt}, Case{"#abcdeg", std::nullopt},
        Case{"", std::nullopt}, Case{" #abcdef", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseHexColor(c.in), c.want);
  }
}

TEST(OSVersion, NamingRule) {
  // Version 10.0 with build 22000 is named 11, while build 19045 is named 10; 6.3 gets no number;
  // other systems show their name and the full version.
  EXPECT_EQ(FormatOSVersion("Windows", 10, 0, 22000), "Windows 11（10.0.22000）");
  EXPECT_EQ(FormatOSVersion("Windows", 10, 0, 19045), "Windows 10（10.0.19045）");
  EXPECT_EQ(FormatOSVersion("Windows", 6, 3, 9600), "Windows（6.3.9600）");
  EXPECT_EQ(FormatOSVersion("Linux", 6, 1, 0), "Linux（6.1.0）");
}

// The suite runs on Linux, so the kernel is named.
TEST(OSVersion, NamesTheRunningKernel) { EXPECT_TRUE(OSVersion().starts_with("Linux（")); }

TEST(SystemQueries, MemoryAndDiskOnThisMachine) {
  EXPECT_GT(TotalRAMMB(), 0u);
  EXPECT_LE(AvailRAMMB(), TotalRAMMB());
  testsupport::ScopedTempDir dir;
  auto free = DiskFree(dir.str());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // A path that does not exist gives no value.
  EXPECT_FALSE(DiskFree(dir.str() + "/missing"));
}

}  // namespace
}  // namespace th::app
