/*
 * Checks the raw JSON helpers, which hand back slices of the source text instead of building a
 * tree. The tests cover member lookup by name, typed reads of single values, compaction that keeps
 * text as written, validation of depth and trailing bytes, and quoting.
 */
#include "ai/rawjson.h"

#include <gtest/gtest.h>

namespace th::ai::rawjson {
namespace {

TEST(RawJson, ObjectMembersIgnoreCaseLastWins) {
  // The ] inside a string must not close the array. Both "Model" and "model" are present, so each
  // lookup shows which member it picks.
  std::string_view doc = R"( {"Model":"a", "choices" : [1, {"x":"]"}], "model":"b", "n":null} )";
  ASSERT_TRUE(Valid(doc));
  Object o(Trim(doc));
  // Get ignores case and the last match wins, returning the value's raw text with quotes. GetExact
  // matches case exactly and finds only "Model".
  EXPECT_EQ(o.Get("model"), R"("b")");
  EXPECT_EQ(o.GetExact("Model"), R"("a")");
  EXPECT_EQ(o.Get("CHOICES"), R"([1, {"x":"]"}])");
  EXPECT_EQ(Elements(o.Get("choices")).size(), 2u);
  EXPECT_EQ(Elements(o.Get("choices"))[1], R"({"x":"]"})");
  // IsNull holds both for a literal null and for a member that is absent.
  EXPECT_TRUE(IsNull(o.Get("n")));
  EXPECT_TRUE(IsNull(o.Get("missing")));
}

TEST(RawJson, TypedReadsFailOnOtherTypes) {
  std::string s = "keep";
  int64_t n = 7;
  // A null value succeeds but leaves the target as it was, while a number fails. Escapes become
  // UTF-8, a surrogate pair joins into one four-byte character, and a lone high surrogate becomes
  // the three-byte replacement character.
  EXPECT_TRUE(ReadString("null", &s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(ReadString("12", &s));
  EXPECT_TRUE(ReadString(R"("a\"\u00e9\ud83d\ude00\n")", &s));
  EXPECT_EQ(s, "a\"\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_TRUE(ReadString(R"("\ud800x")", &s));
  EXPECT_EQ(s, "\xEF\xBF\xBDx");
  EXPECT_TRUE(ReadInt("-42", &n));
  EXPECT_EQ(n, -42);
  EXPECT_FALSE(ReadInt("1.5", &n));
  EXPECT_FALSE(ReadInt(R"("3")", &n));
}

TEST(RawJson, CompactKeepsOrderAndText) {
  EXPECT_EQ(compactJSON(" { \"b\" : 1.50 ,\n \"a\": \"x  y\\u0041\" } "),
            R"({"b":1.50,"a":"x  y\u0041"})");
  EXPECT_EQ(compactJSON("{not json"), "{not json");
}

TEST(RawJson, DepthIsBounded) {
  // Exactly kMaxDepth nested arrays pass; one more level fails.
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Valid(deep));
  std::string deeper = "[" + deep + "]";
  EXPECT_FALSE(Valid(deeper));
  EXPECT_FALSE(Valid("{} {}"));
  // The parser stops at a NUL byte; what follows must not pass unchecked.
  EXPECT_FALSE(Valid(std::string_view("\"a\"\0\xda\xda", 6)));
  EXPECT_FALSE(Valid(std::string_view("{}\0", 3)));
  EXPECT_FALSE(Valid(""));
}

TEST(RawJson, QuoteEscapesWithoutHtmlEscaping) {
  EXPECT_EQ(Quote("<a&b>\"\\\n\x01"), "\"<a&b>\\\"\\\\\\n\\u0001\"");
  EXPECT_EQ(Quote("bad\xFFtext"), "\"bad\xEF\xBF\xBDtext\"");
  EXPECT_EQ(Quote("中文"), "\"中文\"");
}

}  // namespace
}  // namespace th::ai::rawjson
