#include "util/text.h"

#include <gtest/gtest.h>

namespace th::util {
namespace {

// The fast paths over ASCII runs must agree with the byte-by-byte reading wherever the
// odd sequence stands: before, inside and after the 32- and 8-byte steps.
TEST(Text, UTF8ValidityAgreesWithTheByteByByteReadingAtEveryOffset) {
  const std::string pieces[] = {"\xC3\xA9", "\xE6\x9C\x8D", "\xF0\x9F\x98\x80", "\xC0\xAF",
                                "\xED\xA0\x80", "\xE6\x9C", "\xFF", "\x80", "\xF4\x90\x80\x80"};
  for (const std::string& piece : pieces) {
    for (size_t before = 0; before <= 70; ++before) {
      for (size_t after : {0, 1, 7, 8, 33}) {
        const std::string s = std::string(before, 'a') + piece + std::string(after, 'b');
        EXPECT_EQ(ValidUTF8(s), ToValidUTF8(s, "?") == s) << before << " " << after;
      }
    }
  }
  EXPECT_TRUE(ValidUTF8(std::string(1000, 'x')));
  EXPECT_TRUE(ValidUTF8(""));
}

TEST(Text, UTF8Validity) {
  EXPECT_TRUE(ValidUTF8("服务器 ok"));
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xE6\x9C"));      // cut sequence
  EXPECT_EQ(RuneCount("服务器a"), 4u);
  EXPECT_EQ(TruncateRunes("服务器a", 2), "服务");
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE"
                        "b",
                        "?"),
            "a?b");
}

TEST(Text, TrimAndCase) {
  EXPECT_EQ(TrimSpace("\u3000 host.example. \t\n"), "host.example.");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLowerASCII("AbC服"), "abc服");
  EXPECT_TRUE(EqualFoldASCII("EULA", "eula"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b"}, "/"), "a/b");
}

TEST(Text, GBKRoundTripAndFailures) {
  std::string gbk = "\xC4\xE3\xBA\xC3";  // 你好
  auto utf8 = DecodeGBK(gbk);
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(*utf8, "你好");
  EXPECT_EQ(*EncodeGBK("你好"), gbk);
  EXPECT_FALSE(EncodeGBK("😀").ok());
  EXPECT_FALSE(DecodeGBK("\xC4").ok());
}

}  // namespace
}  // namespace th::util

namespace th::util {
namespace {

TEST(Text, RuneDecodeAndAppendRoundTrip) {
  struct Case {
    std::string_view text;
    bool valid;
    char32_t rune;
    size_t len;
  } cases[] = {
      {.text = "a", .valid = true, .rune = U'a', .len = 1},
      {.text = "\xC3\xA9", .valid = true, .rune = U'\u00E9', .len = 2},
      {.text = "服", .valid = true, .rune = U'服', .len = 3},
      {.text = "\xF0\x9F\x98\x80", .valid = true, .rune = U'\U0001F600', .len = 4},
      {.text = "\xE6\x9C", .valid = false, .rune = 0, .len = 1},
      {.text = "\xED\xA0\x80", .valid = false, .rune = 0, .len = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    char32_t r = 0;
    size_t len = 0;
    EXPECT_EQ(DecodeRune(c.text, 0, &r, &len), c.valid);
    EXPECT_EQ(len, c.len);
    if (!c.valid) continue;
    EXPECT_EQ(r, c.rune);
    std::string back;
    AppendRune(&back, r);
    EXPECT_EQ(back, c.text);
  }
  std::string surrogate;
  AppendRune(&surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xEF\xBF\xBD");
}

TEST(Text, ParseDecimalTakesOneSignAndDigitsOnly) {
  struct Case {
    std::string in;
    std::optional<int64_t> out;
  } cases[] = {{"24480", 24480},
               {"+5", 5},
               {"-5", -5},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", std::nullopt},
               {"", std::nullopt},
               {"+-5", std::nullopt},
               {" 5", std::nullopt},
               {"5x", std::nullopt},
               {"0x10", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.out) << c.in;
}

TEST(Text, PropertiesBlanksAndContinuations) {
  EXPECT_EQ(StripLeadingPropsBlanks(" \t\fa b"), "a b");
  EXPECT_FALSE(IsPropsBlank('\n'));
  EXPECT_TRUE(EndsInOddBackslashes("a\\"));
  EXPECT_FALSE(EndsInOddBackslashes("a\\\\"));
  EXPECT_TRUE(EndsInOddBackslashes("\\\\\\"));
  EXPECT_FALSE(EndsInOddBackslashes(""));
}

TEST(Text, ControlAndFormatRunes) {
  for (char32_t r : {U'\0', U'\x1f', U'\x7f', U'\x85', U'\x9f'})
    EXPECT_TRUE(IsControlRune(r)) << uint32_t(r);
  for (char32_t r : {U' ', U'~', U'\xa0', U'\u200b'}) EXPECT_FALSE(IsControlRune(r)) << uint32_t(r);
  for (char32_t r : {U'\xad', U'\u200d', U'\u202e', U'\ufeff', U'\U000E0041'}) {
    EXPECT_TRUE(IsFormatRune(r)) << uint32_t(r);
  }
  for (char32_t r : {U'a', U'\u200a', U'\u2065', U'\ufffd', U'\U000E0080'}) {
    EXPECT_FALSE(IsFormatRune(r)) << uint32_t(r);
  }
}

TEST(Text, QueryEscapeWritesFormComponents) {
  EXPECT_EQ(QueryEscape("my tool/1.0~_-"), "my+tool%2F1.0~_-");
  EXPECT_EQ(QueryEscape("[\"a\"]&=克"), "%5B%22a%22%5D%26%3D%E5%85%8B");
  EXPECT_EQ(QueryEscape(""), "");
}

TEST(Text, QuoteEscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("a \"b\" \\ 克"), R"("a \"b\" \\ 克")");
  EXPECT_EQ(Quote(std::string("\n\r\t\x01\x7f", 5)), R"("\n\r\t\x01\x7f")");
}

}  // namespace
}  // namespace th::util
