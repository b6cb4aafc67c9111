/*
 * Tests LineDiff(old, new, context, max) on table cases, on input over its comparison bound, and
 * on output cutting. Each hunk starts with a header naming the first line it shows, followed by
 * lines prefixed with two spaces, "- " or "+ ". Line-end differences alone give an empty diff, and
 * a max of 0 means no cut.
 */
#include "ops/linediff.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace th::ops {
namespace {

// Builds one line per number, each ending in \n; Numbered(1, 3) is "l1\nl2\nl3\n".
std::string Numbered(int from, int to, const char* prefix = "l") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(LineDiff, Cases) {
  // context is the number of unchanged lines kept around each change. max caps the output lines,
  // with 0 meaning no cap.
  struct Case {
    const char* name;
    std::string old_text, new_text;
    int context, max;
    std::string want;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", 3, 0, ""},
      {"only line ends differ", "a\r\nb\r\n", "a\nb", 3, 0, ""},
      {"middle line", "a\nb\nc\n", "a\nB\nc\n", 3, 0, "@@ 第 1 行 @@\n  a\n- b\n+ B\n  c"},
      {"append to ten", Numbered(1, 10), Numbered(1, 11), 3, 0,
       "@@ 第 8 行 @@\n  l8\n  l9\n  l10\n+ l11"},
      {"two hunks", Numbered(1, 20),
       [] {
         std::string s = Numbered(1, 20);
         s.replace(s.find("l2\n"), 3, "X2\n");
         s.replace(s.find("l18\n"), 4, "X18\n");
         return s;
       }(),
       2, 0,
       "@@ 第 1 行 @@\n  l1\n- l2\n+ X2\n  l3\n  l4\n"
       "@@ 第 16 行 @@\n  l16\n  l17\n- l18\n+ X18\n  l19\n  l20"},
      {"empty the file", "a\nb\n", "", 3, 0, "@@ 第 1 行 @@\n- a\n- b"},
      {"fill an empty file", "", "a\nb\n", 3, 0, "@@ 第 1 行 @@\n+ a\n+ b"},
      {"empty line kept", "a\n\n", "a\n", 0, 0, "@@ 第 2 行 @@\n- "},
      {"zero context", "a\nb\nc\n", "a\nX\nc\n", 0, 0, "@@ 第 2 行 @@\n- b\n+ X"},
      {"removed before added on ties", "x\n", "y\n", 1, 0, "@@ 第 1 行 @@\n- x\n+ y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LineDiff(c.old_text, c.new_text, c.context, c.max), c.want);
  }
}

TEST(LineDiff, LargeMiddleIsShownAsOneBlock) {
  // 3,000 × 2,000 lines is over the comparison bound: every old middle line is removed
  // before every new one is added, even the lines both sides share.
  std::string old_text = "head\n" + Numbered(1, 3000) + "tail\n";
  std::string new_text = "head\nnew\n" + Numbered(1, 1999) + "tail\n";
  std::vector<std::string> lines = util::Split(LineDiff(old_text, new_text, 0, 0), "\n");
  ASSERT_EQ(lines.size(), 1u + 3000u + 2000u);
  EXPECT_EQ(lines[0], "@@ 第 2 行 @@");
  EXPECT_EQ(lines[1], "- l1");
  EXPECT_EQ(lines[3000], "- l3000");
  EXPECT_EQ(lines[3001], "+ new");
  EXPECT_EQ(lines[3002], "+ l1");
  EXPECT_EQ(lines[5000], "+ l1999");

  // Within the bound the shared lines stay unchanged.
  std::string small_old = Numbered(1, 100);
  std::string small_new = Numbered(1, 50) + "inserted\n" + Numbered(51, 100);
  EXPECT_EQ(LineDiff(small_old, small_new, 1, 0), "@@ 第 50 行 @@\n  l50\n+ inserted\n  l51");
}

TEST(LineDiff, OutputIsCut) {
  // 309 changed lines under a cap of 300 give the header and 299 diff lines, followed by a note
  // line.
  std::string diff = LineDiff(Numbered(1, 309), Numbered(1, 309, "n"), 3, 300);
  std::vector<std::string> lines = util::Split(diff, "\n");
  // 1 header + 309 removed + 309 added = 619 lines; 300 shown, 319 left out.
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_EQ(lines[0], "@@ 第 1 行 @@");
  EXPECT_EQ(lines[300], "……（还有 319 行没有显示）");
  // A diff of exactly 3 lines under a cap of 3 is shown whole, with no note.
  std::string exact = LineDiff("a\n", "b\n", 3, 3);
  EXPECT_EQ(exact, "@@ 第 1 行 @@\n- a\n+ b");
}

}  // namespace
}  // namespace th::ops
