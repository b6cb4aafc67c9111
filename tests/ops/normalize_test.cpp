/*
 * Tests Normalize and SetArg, which turn argument text into one canonical JSON object. Members
 * come out sorted by name with whitespace dropped, number text is kept exactly as written, and a
 * repeated name keeps its later value. Empty, blank and "null" input become {}. Anything that is
 * not a single object is refused with code 400. An optional list of names strips members whatever
 * their case, and SetArg sets one member, starting from an empty object when the text is not one.
 */
#include "ops/normalize.h"

#include <gtest/gtest.h>

#include "ops/error.h"

namespace th::ops {
namespace {

// "1.50", "-0", "1E+2" and the 23-digit integer all come back unchanged, so numbers are copied as
// text rather than passed through a double. {"a":1,"a":2} becomes {"a":2}, so a later duplicate
// replaces an earlier one.
TEST(Normalize, KeepsNumberTextAndSortsMembers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"b":1.50,"a":-0})", R"({"a":-0,"b":1.50})"},
      {R"({"big":12345678901234567890123,"e":1e3,"E":1E+2})",
       R"({"E":1E+2,"big":12345678901234567890123,"e":1e3})"},
      {R"( { "z" : { "y" : [ 3 , 2.0 ] , "x" : "<&>" } } )", R"({"z":{"x":"<&>","y":[3,2.0]}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"s":"line\nquote\"tab\t\u0001"})", R"({"s":"line\nquote\"tab\t\u0001"})"},
      {R"({"u":"开服"})", R"({"u":"开服"})"},
      {"", "{}"},
      {" \n\t ", "{}"},
      {"null", "{}"},
      {" null ", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = Normalize(c.in, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// Arrays and strings get one fixed message, and content after a complete object gets another.
// Plain syntax faults get a fixed prefix followed by details.
TEST(Normalize, RefusesWhatIsNotOneObject) {
  struct Case {
    const char* in;
    const char* want;  // exact message, or a prefix ending in "："
    bool prefix;
  } cases[] = {
      {"[1]", "参数应为 JSON 对象", false},
      {"\"x\"", "参数应为 JSON 对象", false},
      {"{} {}", "参数不是合法的 JSON：对象后面还有多余内容", false},
      {"{}}", "参数不是合法的 JSON：对象后面还有多余内容", false},
      {"{}]", "参数不是合法的 JSON：对象后面还有多余内容", false},
      {"{}x", "参数不是合法的 JSON：对象后面还有多余内容", false},
      {"{\"a\":", "参数不是合法的 JSON：", true},
      {"{a:1}", "参数不是合法的 JSON：", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = Normalize(c.in, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(r.error()), 400);
    if (c.prefix) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
      // The prefix must be followed by some detail, and that detail must not be the JSON library's
      // own exception text.
      EXPECT_GT(r.error().message().size(), std::string(c.want).size());
      EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// Each of the three spellings matches the single lower-case name given, so all three are removed
// and only "name" is left.
TEST(Normalize, StripsNamedMembersWhateverTheirCase) {
  Result<std::string> r =
      Normalize(R"({"EULA":true,"Eula":1,"eula":false,"name":"a"})", nullptr, {"eula"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"name":"a"})");
}

// SetArg replaces an existing member rather than adding a second one. It treats empty text and an
// array alike as an empty object, and its output is sorted like Normalize's.
TEST(Normalize, SetArgSortsAndStartsFromEmptyObject) {
  EXPECT_EQ(SetArg(R"({"name":"a","port":1.50})", "eula", RawValue::Bool(true)),
            R"({"eula":true,"name":"a","port":1.50})");
  EXPECT_EQ(SetArg(R"({"eula":false})", "eula", RawValue::Bool(true)), R"({"eula":true})");
  EXPECT_EQ(SetArg("", "eula", RawValue::Bool(true)), R"({"eula":true})");
  EXPECT_EQ(SetArg("[1]", "eula", RawValue::Bool(true)), R"({"eula":true})");
}

}  // namespace
}  // namespace th::ops
