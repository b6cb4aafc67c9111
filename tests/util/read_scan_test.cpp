#include "util/read_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace th::util {
namespace {

TEST(ReadScan, PlainOnlyWithoutEscapeOrHighByteAnywhereInTheRead) {
  // Every length around the sixteen- and sixty-four-byte steps, with one odd byte at
  // every place: the whole read stops being plain.
  for (size_t len : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u}) {
    std::string clean(len, 'a');
    ReadScan scan;
    scan.Scan(clean);
    EXPECT_TRUE(scan.Plain(clean)) << len;
    for (unsigned char odd : {0x1b, 0x80, 0xa7, 0xff}) {
      for (size_t at = 0; at < len; ++at) {
        std::string read = clean;
        read[at] = static_cast<char>(odd);
        scan.Scan(read);
        EXPECT_FALSE(scan.Plain(std::string_view(read).substr(0, 1))) << len << " " << at;
      }
    }
  }
  // Other control characters are plain.
  std::string controls = "a\t\r\x01\x1a\x1c\x7f b";
  ReadScan scan;
  scan.Scan(controls);
  EXPECT_TRUE(scan.Plain(controls));
}

TEST(ReadScan, OnlyLinesWithinTheReadArePlain) {
  // The read is the middle of a larger text, so that views may begin before or end after it.
  const std::string whole = "<a plain line\nanother\n>";
  const std::string_view around = whole;
  const std::string_view read = around.substr(1, whole.size() - 2);
  const std::string elsewhere = "a plain line";
  ReadScan scan;
  scan.Scan(read);
  EXPECT_TRUE(scan.Plain(read.substr(0, 12)));
  EXPECT_TRUE(scan.Plain(read.substr(13, 7)));
  EXPECT_TRUE(scan.Plain(read.substr(read.size())));  // an empty last line
  EXPECT_FALSE(scan.Plain(elsewhere));
  EXPECT_FALSE(scan.Plain(around.substr(0, 5)));                // begins before it
  EXPECT_FALSE(scan.Plain(around.substr(10)));                  // ends after it
  scan.Scan({});
  EXPECT_FALSE(scan.Plain(read.substr(0, 12)));
}

}  // namespace
}  // namespace th::util
