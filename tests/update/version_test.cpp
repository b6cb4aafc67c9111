/*
 * Checks how the update code compares a published tag with the running version, and the JSON it
 * builds for a release. newer(tag, current) is driven by a table. Each row states whether a tag
 * counts as newer, covering a leading "v", surrounding spaces, pre-release suffixes, missing or
 * extra parts, and unreadable text. ReleaseJSON is checked for which fields it writes and in what
 * order.
 */
#include <gtest/gtest.h>

#include "update/update.h"

namespace th::update {
namespace {

TEST(Newer, ComparesThreeNumbersThenPreRelease) {
  struct Case {
    const char* tag;
    const char* current;
    bool newer;
  };
  // A plain release beats the same numbers with a suffix, so 3.1.1 beats 3.1.1-beta. Two suffixed
  // tags on equal numbers are never newer than each other, so rc2 does not beat rc1. Parts compare
  // as integers, so 3.10.0 beats 3.9.9. A missing part counts as 0, so "3.1" equals "3.1.0".
  const Case cases[] = {
      {.tag = "v3.1.2", .current = "3.1.1", .newer = true},
      {.tag = "3.1.1", .current = "3.1.1", .newer = false},
      {.tag = "v3.1.1", .current = "3.1.1", .newer = false},
      {.tag = "3.1.1", .current = "3.1.1-beta", .newer = true},
      {.tag = "3.1.1-beta", .current = "3.1.1", .newer = false},
      {.tag = "3.1.1-rc2", .current = "3.1.1-rc1", .newer = false},
      {.tag = "3.10.0", .current = "3.9.9", .newer = true},
      {.tag = "3.0.9", .current = "3.1.1", .newer = false},
      {.tag = "4", .current = "3.9.9", .newer = true},
      {.tag = "3.1", .current = "3.1.0", .newer = false},
      {.tag = " v3.2.0 ", .current = "3.1.1", .newer = true},
      {.tag = "vv3.2.0", .current = "3.1.1", .newer = false},  // only one "v" is dropped
      {.tag = "3.1.2.7", .current = "3.1.1", .newer = false},  // a third part with dots is 0
      {.tag = "3.x.5", .current = "3.0.4", .newer = true},     // unreadable part is 0
      {.tag = "latest", .current = "3.1.1", .newer = false},
  };
  for (const Case& c : cases) {
    // One EXPECT covers the whole table, so the trace names the row that failed.
    SCOPED_TRACE(std::string(c.tag) + " vs " + c.current);
    EXPECT_EQ(newer(c.tag, c.current), c.newer);
  }
}

TEST(ReleaseJSON, ListsTagNotesAndSizeInOrder) {
  Release r{.Tag = "v3.2.0", .Notes = "修复", .AssetURL = "u", .Size = 5000000, .SHA256 = "ab"};
  // Only the tag, the notes and the size (as sizeBytes) are written, in that order. AssetURL and
  // SHA256 stay out of the JSON.
  EXPECT_EQ(ReleaseJSON(r).dump(), R"({"tag":"v3.2.0","notes":"修复","sizeBytes":5000000})");
}

}  // namespace
}  // namespace th::update
