/*
 * Tests the raw JSON reader and writer. ParseRaw reads text into a RawValue that keeps number
 * text, sorts object members and keeps the last value of a repeated name. It refuses nesting
 * beyond kMaxJSONDepth, or a caller-given depth, and enforces RawLimits on total values and root
 * array items, reporting distinct fault kinds. EncodeRaw writes the value back. ToJSON turns it
 * into an OrderedJson tree with raw leaves, and util::DumpStrict returns an error for broken text
 * instead of throwing.
 */
#include "ops/raw_json.h"

#include <gtest/gtest.h>

#include <optional>

#include "util/json.h"

namespace th::ops {
namespace {

// Alternates arrays and objects with key "k". For depth 3: "[" then "{\"k\":" then "[", the inner
// "1", and the closers in reverse, giving [{"k":[1]}].
std::string Nested(int depth, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 == 0 ? "[" : "{\"k\":";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 == 0 ? "]" : "}";
  return s;
}

// The copy must encode the same, so copying carries the whole nested value.
TEST(RawJSON, NestingUpToTheLimitIsReadAndWrittenBack) {
  std::string text = Nested(kMaxJSONDepth);
  RawValue v;
  RawParseError err;
  ASSERT_TRUE(ParseRaw(text, &v, &err)) << err.message;
  EXPECT_EQ(EncodeRaw(v), text);
  RawValue copy = v;
  EXPECT_EQ(EncodeRaw(copy), text);
}

// The 80000-bracket case shows depth is checked while reading and refused without deep recursion.
TEST(RawJSON, NestingPastTheLimitIsRefusedWhileReading) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"one level too deep", Nested(kMaxJSONDepth + 1)},
      // Far deeper than any stack could follow; refused at level 65 without building more.
      {"eighty thousand brackets", std::string(80000, '[')},
      {"deep inside a member", "{\"a\":" + Nested(kMaxJSONDepth) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawValue v;
    RawParseError err;
    ASSERT_FALSE(ParseRaw(c.text, &v, &err));
    EXPECT_EQ(err.kind, RawParseError::Kind::kTooDeep);
    EXPECT_EQ(err.message, "JSON 嵌套太深");
  }
  // A reader may allow one more level (records that hold arguments).
  RawValue v;
  // The fourth argument raises the depth limit for this call only.
  EXPECT_TRUE(ParseRaw(Nested(kMaxJSONDepth + 1), &v, nullptr, kMaxJSONDepth + 1));
}

// max_values counts every value, with a container counted when it opens. {"a":[1,"x"]} is object,
// array, 1 and "x", which makes 4; adding null makes 5. "[[],[]]" is 3 values against a bound of
// 2. max_root_items counts only the root array's direct items, and the bound trips on the fourth
// item before the cut-off end is reached.
TEST(RawJSON, BoundsStopTheReadingAtTheFirstValuePastThem) {
  struct Case {
    std::string name, text;
    RawLimits limits;
    std::optional<RawParseError::Kind> fault;  // none: read
  } cases[] = {
      {"four values of four", R"({"a":[1,"x"]})", {.max_values = 4}, std::nullopt},
      {"five values of four",
       R"({"a":[1,"x",null]})",
       {.max_values = 4},
       RawParseError::Kind::kTooManyValues},
      {"a container counts when it opens",
       "[[],[]]",
       {.max_values = 2},
       RawParseError::Kind::kTooManyValues},
      {"three items of three", "[1,{},[2,3,4]]", {.max_root_items = 3}, std::nullopt},
      {"four items of three",
       "[1,{},[2,3,4],5]",
       {.max_root_items = 3},
       RawParseError::Kind::kTooManyItems},
      // Only the root array's items count; what follows the bound is never looked at.
      {"inner arrays are free", R"({"a":[1,2,3,4]})", {.max_root_items = 3}, std::nullopt},
      {"stops before a later fault",
       "[1,2,3,4,",
       {.max_root_items = 3},
       RawParseError::Kind::kTooManyItems},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawValue v;
    RawParseError err;
    const bool read = ParseRaw(c.text, &v, &err, c.limits);
    ASSERT_EQ(read, !c.fault.has_value()) << err.message;
    if (read) {
      EXPECT_EQ(EncodeRaw(v), c.text);
    } else {
      EXPECT_EQ(err.kind, *c.fault);
      EXPECT_FALSE(err.message.empty());
    }
  }
}

// Invalid UTF-8 is kBadUTF8, whether inside a string, after the value, or an overlong form. A
// second value or a stray closer is kTrailing. Cut-off input, empty input and a lone surrogate
// escape are kSyntax.
TEST(RawJSON, FaultsAreToldApart) {
  struct Case {
    std::string name, text;
    RawParseError::Kind kind;
  } cases[] = {
      {"bad byte in a string", "{\"a\":\"\xff\"}", RawParseError::Kind::kBadUTF8},
      {"bad byte outside strings", "{}\xc3", RawParseError::Kind::kBadUTF8},
      {"overlong form", "\"\xc0\xaf\"", RawParseError::Kind::kBadUTF8},
      {"second value", "{} {}", RawParseError::Kind::kTrailing},
      {"stray bracket", "[1]]", RawParseError::Kind::kTrailing},
      {"cut off", "{\"a\":", RawParseError::Kind::kSyntax},
      {"empty", "", RawParseError::Kind::kSyntax},
      {"lone surrogate escape", R"("\ud800")", RawParseError::Kind::kSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawValue v;
    RawParseError err;
    ASSERT_FALSE(ParseRaw(c.text, &v, &err));
    EXPECT_EQ(err.kind, c.kind) << err.message;
    EXPECT_FALSE(err.message.empty());
  }
}

// 20000 distinct names plus two repeats of one name still give 20000 members, in strictly
// ascending order, with the repeated name holding "3", its last value.
TEST(RawJSON, ManyMembersAreSortedAndARepeatedNameKeepsItsLastValue) {
  // Written in descending order, the worst case for inserting each in its place.
  std::string text = "{";
  const int n = 20000;
  for (int i = n - 1; i >= 0; --i) text += "\"m" + std::to_string(100000 + i) + "\":" + "1,";
  text += "\"m100005\":2,\"m100005\":3}";
  RawValue v;
  ASSERT_TRUE(ParseRaw(text, &v, nullptr));
  ASSERT_EQ(v.members.size(), size_t(n));
  for (size_t i = 1; i < v.members.size(); ++i) {
    ASSERT_LT(v.members[i - 1].first, v.members[i].first);
  }
  ASSERT_NE(v.Find("m100005"), nullptr);
  EXPECT_EQ(v.Find("m100005")->text, "3");
}

// Dump reproduces the text exactly. 25565, 0.5 and -7 come back unchanged through a double, so
// they are plain numbers. "1.50" would not, so it stays a raw leaf.
TEST(RawJSON, ToJSONKeepsEveryNumberAsWritten) {
  std::string text = R"({"a":1.50,"b":-0,"c":12345678901234567890123,"d":25565,"e":1E+2,"f":0.5,)"
                     R"("g":[true,null,"<&>"],"h":{"i":-7}})";
  RawValue v;
  ASSERT_TRUE(ParseRaw(text, &v, nullptr));
  OrderedJson j = ToJSON(v);
  EXPECT_EQ(util::Dump(j), text);
  // Numbers a double writes back unchanged stay plain numbers for readers of the tree.
  EXPECT_EQ(j["d"], 25565);
  EXPECT_EQ(j["f"], 0.5);
  EXPECT_EQ(j["h"]["i"], -7);
  EXPECT_TRUE(util::IsRawJSON(j["a"]));
  // Indented output places raw leaves like any other value.
  EXPECT_EQ(util::Dump(OrderedJson{{"x", ToJSON(v)["g"]}, {"y", util::RawJSON("1.50")}}, 2),
            "{\n  \"x\": [\n    true,\n    null,\n    \"<&>\"\n  ],\n  \"y\": 1.50\n}");
}

// A bad byte in a value or in a key fails the dump, even next to a valid raw leaf.
TEST(RawJSON, StrictDumpRefusesBrokenTextInsteadOfThrowing) {
  EXPECT_FALSE(util::DumpStrict(OrderedJson{{"inst", "\xff"}}).ok());
  EXPECT_FALSE(util::DumpStrict(OrderedJson{{"n", util::RawJSON("1.50")}, {"k\xff", 1}}).ok());
  Result<std::string> ok = util::DumpStrict(OrderedJson{{"n", util::RawJSON("1.50")}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, R"({"n":1.50})");
}

}  // namespace
}  // namespace th::ops
