/*
 * Tests the text side of chat answers. Tellraw and jsonText escape text into a one-line tellraw
 * JSON command, and cleanText strips format codes and invisible characters. mdLine and flat turn
 * markdown into plain text, and Fit, fitLine, breakAt and Pack split text into chat lines. Table
 * tests pin exact outputs. The last test sends random texts through Fit, Pack and Tellraw together
 * and checks that each command is one printable ASCII line that decodes back to the cleaned text.
 */
#include "chatai/gametext.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace th::chatai {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts code points, not bytes, so each CJK character counts as one; every length check below
// depends on this.
size_t Chars(const std::string& s) { return util::RuneCount(s); }

TEST(Tellraw, CommandForm) {
  EXPECT_EQ(
      Tellraw("@a", "[AI] ", "你好", "gray"),
      R"(tellraw @a {"text":"[AI] ","color":"aqua","extra":[{"text":"\u4f60\u597d","color":"gray"}]})");
  // A character outside the basic plane becomes a surrogate pair, quote and backslash are escaped,
  // and a newline becomes a space so the command stays one line.
  EXPECT_EQ(jsonText("😀"), R"(\ud83d\ude00)");
  EXPECT_EQ(jsonText("a\"b\\c"), R"(a\"b\\c)");
  EXPECT_EQ(jsonText("x\ny"), "x y");
}

TEST(CleanText, Table) {
  struct Case {
    std::string in, out;
  };
  // One rule per row: § drops itself and the next character, tab, CR and LF each become a space,
  // control characters, U+0085, U+2028, U+2029 and U+FFFD are removed, an invalid byte is dropped,
  // and a trailing lone § goes too.
  for (const auto& c : std::vector<Case>{
           {"§cRed\ttext", "Red text"},
           {"a\r\nb", "a  b"},
           {"a\x01\x7f\xc2\x85z", "az"},
           {"a\u2028b\u2029c\uFFFDd", "abcd"},
           {"bad\xff byte", "bad byte"},
           {"end§", "end"},
           {"中文😀", "中文😀"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanText(c.in), c.out);
  }
}

TEST(MdLineAndFlat, Table) {
  EXPECT_EQ(mdLine("  ## 标题  "), "标题");
  EXPECT_EQ(mdLine("- x"), "· x");
  EXPECT_EQ(mdLine("*   item  "), "· item");
  EXPECT_EQ(mdLine("+ a **b** __c__ `d`"), "· a b c d");
  EXPECT_EQ(flat(" a \r\n\r\n b\n§7c "), "a b c");
}

TEST(Fit, BalancesAShortTail) {
  // Thirty-three characters come out as 19 and 14 rather than a full line and a tiny leftover.
  auto lines = Fit(Repeat("天", 33), "[AI] ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Chars(lines[0]), 19u);
  EXPECT_EQ(Chars(lines[1]), 14u);
}

TEST(Fit, BreaksAfterASentence) {
  auto lines = Fit("今天的天气很好，我们去公园散步吧。然后再去图书馆看书，晚上回家做饭吃", "[AI] ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "今天的天气很好，我们去公园散步吧。");
  EXPECT_EQ(lines[1], "然后再去图书馆看书，晚上回家做饭吃");
}

TEST(Fit, SixteenLinesAtMost) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "第" + std::to_string(i) + "行\n";
  auto lines = Fit(text, "[AI] ");
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_TRUE(lines.back().ends_with("……"));
  EXPECT_EQ(lines[0], "第0行");
  // A long text gets a shortened 16th line that still fits.
  auto many = Fit(Repeat("字", 2000), "[AI] ");
  ASSERT_EQ(many.size(), 16u);
  EXPECT_LE(textWidth(many.back()), 282);
  EXPECT_TRUE(many.back().ends_with("……"));
}

TEST(Fit, EmptyLinesAndHugeHeads) {
  EXPECT_TRUE(Fit("\n \n", "[AI] ").empty());
  // A head wider than the chat still makes progress, one character a line.
  auto lines = Fit("abc", Repeat("长", 40));
  EXPECT_EQ(lines.size(), 3u);
}

TEST(FitLine, KeepsALineStartMarkWithItsText) {
  // 31 characters fit; the 32nd is "，", which must not begin the next line.
  auto [first, rest] = fitLine(Repeat("天", 31) + "，后面", 282);
  EXPECT_EQ(Chars(first), 30u);
  EXPECT_EQ(rest, "天，后面");
}

TEST(Pack, JoinsShortParagraphs) {
  Packed p = Pack("第一段\n\n- x\n第三段", 180, 3);
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_EQ(p.lines[0], "第一段  · x  第三段");
  EXPECT_FALSE(p.cut);
}

TEST(Pack, LongTextFillsLines) {
  Packed p = Pack(Repeat("字", 200), 180, 3);
  ASSERT_EQ(p.lines.size(), 2u);
  EXPECT_EQ(Chars(p.lines[0]), 180u);
  EXPECT_EQ(Chars(p.lines[1]), 20u);
  EXPECT_FALSE(p.cut);
}

TEST(Pack, CutsAnAnswerThatNeedsMoreLines) {
  // 700 characters would need four 180-character lines, but only 3 are allowed. The third line
  // therefore holds 156 characters of text plus the 24-character suffix, 180 in all, and cut is
  // set.
  Packed p = Pack(Repeat("字", 700), 180, 3);
  ASSERT_EQ(p.lines.size(), 3u);
  EXPECT_TRUE(p.cut);
  EXPECT_EQ(Chars(p.lines[2]), 156u + 24u);
  EXPECT_TRUE(p.lines[2].ends_with(kPackSuffix));
  EXPECT_EQ(Chars(kPackSuffix), 24u);
}

TEST(BreakAt, PrefersAMarkInTheLastFortyPercent) {
  // For a limit of 20 the mark must fall past the 12th character. "。" is the 17th and "，" only the
  // 8th, so the break goes after "。".
  auto [head, tail] = breakAt("今天的天气很好，我们去公园散步吧。然后再去图书馆看书", 20);
  EXPECT_EQ(head, "今天的天气很好，我们去公园散步吧。");
  EXPECT_EQ(tail, "然后再去图书馆看书");
  // With no mark the cut is hard at the limit. Text shorter than the limit comes back whole with
  // an empty tail.
  auto [h2, t2] = breakAt(Repeat("字", 30), 20);
  EXPECT_EQ(Chars(h2), 20u);
  EXPECT_EQ(Chars(t2), 10u);
  auto [h3, t3] = breakAt("短", 20);
  EXPECT_EQ(h3, "短");
  EXPECT_EQ(t3, "");
}

// Decodes the two texts of a Tellraw command.
std::pair<std::string, std::string> Decoded(const std::string& cmd, std::string* target) {
  // Commands start with the 8 bytes "tellraw ", so the target runs from index 8 to the next space
  // and the JSON follows it.
  size_t sp = cmd.find(' ', 8);
  *target = cmd.substr(8, sp - 8);
  Json j = Json::parse(cmd.substr(sp + 1));
  return {j["text"].get<std::string>(), j["extra"][0]["text"].get<std::string>()};
}

TEST(Tellraw, EveryCommandIsOneASCIILineThatDecodesToTheCleanedText) {
  const std::vector<std::string> pieces = {
      "a",  "Z",  " ",  "中",     "😀",      "§",       "§c",      "\"",   "\\",
      "\r", "\n", "\t", "\u2028", "\u2029", "\x01",    "\x7f",    "\xff", "，",
      "。", "（", "）", "<",      "}",      "\\u0041", "\xc2\x85"};
  // A fixed seed draws the same 2000 texts each run, so a failure can be repeated.
  std::mt19937 rng(46);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    SCOPED_TRACE(text);
    const std::string head = "[" + Repeat("伙", 16) + "→" + Repeat("x", 16) + "] ";
    std::vector<std::string> lines = Fit(text, head);
    Packed packed = Pack(text, 180, 3);
    lines.insert(lines.end(), packed.lines.begin(), packed.lines.end());
    for (const std::string& line : lines) {
      const std::string cmd = Tellraw("Steve_Steve_1234", head, line, "white");
      ASSERT_LT(cmd.size(), 4096u);
      for (char c : cmd) {
        // With signed char, bytes from 0x80 up are negative and fail the first test; with unsigned
        // char they fail the second.
        ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c);
      }
      std::string target;
      auto [h, body] = Decoded(cmd, &target);
      EXPECT_EQ(target, "Steve_Steve_1234");
      EXPECT_EQ(h, cleanText(head));
      EXPECT_EQ(body, cleanText(line));
      // Lines that cleanText leaves unchanged show that Fit and Pack already output cleaned text.
      EXPECT_EQ(cleanText(line), line);  // lines are already clean
    }
    // A whole text escaped at once decodes to its cleaned form too.
    std::string target;
    auto [h, body] = Decoded(Tellraw("@a", "[AI] ", text, "gray"), &target);
    EXPECT_EQ(body, cleanText(text));
  }
}

}  // namespace
}  // namespace th::chatai
