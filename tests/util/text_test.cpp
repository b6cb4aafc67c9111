#include "util/text.h"

#include <gtest/gtest.h>

namespace th::util {
namespace {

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
