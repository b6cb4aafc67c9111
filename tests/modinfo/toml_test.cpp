/*
 * Tests the small TOML reader behind mods.toml. parseTOML turns text into a list of named tables
 * in file order, plus the first error it met, and the helpers it uses are checked on their own.
 * Values stay as written text, except strings, which are unquoted, and true/false, which become
 * booleans. tomlValue may use up extra lines for multi-line strings by advancing the caller's line
 * index.
 */
#include "modinfo/toml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace th::modinfo {
namespace {

using KV = std::map<std::string, TomlValue>;

struct ParseCase {
  const char* name;
  std::string text;
  // Tables in their expected order; a repeated header gives a new entry each time.
  std::vector<table> want;
  std::string want_err;  // empty: no error
};

TEST(ParseTOML, ReadsTablesOfCases) {
  const std::vector<ParseCase> cases = {
      {.name = "keys before the first header form an unnamed table",
       .text = "modLoader = \"javafml\"\nloaderVersion = \"[47,)\"\n[[mods]]\nmodId = \"a\"\n",
       .want = {{"", KV{{"modLoader", "javafml"}, {"loaderVersion", "[47,)"}}},
                {"mods", KV{{"modId", "a"}}}}},
      {.name = "only comments and blank lines give no table",
       .text = "# one\n\n   # two\n\t\n",
       .want = {}},
      {.name = "repeated array-of-tables headers give tables in file order",
       .text = "[[mods]]\nmodId=\"first\"\n[[mods]]\nmodId=\"second\"\n",
       .want = {{"mods", KV{{"modId", "first"}}}, {"mods", KV{{"modId", "second"}}}}},
      {.name = "single and double bracket headers give the same name",
       .text = "[mods]\na=\"1\"\n[[mods]]\na=\"2\"\n",
       .want = {{"mods", KV{{"a", "1"}}}, {"mods", KV{{"a", "2"}}}}},
      {.name = "a header without keys is kept; an unnamed table without keys is not",
       .text = "[empty]\n[[mods]]\n",
       .want = {{"empty", KV{}}, {"mods", KV{}}}},
      {.name = "quoted and spaced header parts read like the bare header",
       .text = "[[ \"dependencies\" . 'examplemod' ]]\nmodId=\"forge\"\n"
               "[[dependencies.examplemod]]\nmodId=\"minecraft\"\n",
       .want = {{"dependencies.examplemod", KV{{"modId", "forge"}}},
                {"dependencies.examplemod", KV{{"modId", "minecraft"}}}}},
      {.name = "a comment after a header is dropped",
       .text = "[[mods]] # the mod\nmodId=\"a\"\n",
       .want = {{"mods", KV{{"modId", "a"}}}}},
      {.name = "comments after values",
       .text = "a = \"quoted\" # note\nb = 42 # answer\nc = [\"x#y\", 'z#'] # list\n"
               "d = \"has # inside\"\n",
       .want =
           {{"",
             KV{{"a", "quoted"}, {"b", "42"}, {"c", "[\"x#y\", 'z#']"}, {"d", "has # inside"}}}}},
      {.name = "numbers, arrays and inline tables stay as written",
       .text = "n = 1_000\nf = 3.5\narr = [ 1, 2 ]\ninline = { a = \"b\", c = 1 }\n",
       .want = {{"", KV{{"n", "1_000"},
                        {"f", "3.5"},
                        {"arr", "[ 1, 2 ]"},
                        {"inline", "{ a = \"b\", c = 1 }"}}}}},
      {.name = "yes-or-no values",
       .text = "a = true\nb = false\nc = \"true\"\nd = trueish\n",
       .want = {{"", KV{{"a", true}, {"b", false}, {"c", "true"}, {"d", true}}}}},
      {.name = "literal strings keep backslashes",
       .text = "path = 'C:\\mods\\new'\nq = 'say \"hi\"' # c\n",
       .want = {{"", KV{{"path", "C:\\mods\\new"}, {"q", "say \"hi\""}}}}},
      {.name = "basic string escapes",
       .text = "s = \"a\\nb\\tc\\\"d\\\\e\\rf\\u0041\"\n",
       .want = {{"", KV{{"s", "a\nb\tc\"d\\ef\\u0041"}}}}},
      {.name = "multi-line literal string, then the next key",
       .text = "description = '''\nfirst line\nsecond \\n line\n'''\nnext = \"ok\"\n",
       .want = {{"", KV{{"description", "first line\nsecond \\n line\n"}, {"next", "ok"}}}}},
      {.name = "multi-line basic string applies escapes; text after the close is ignored",
       .text = "d = \"\"\"one\\ttab\ntwo\"\"\" trailing\nk = 'v'\n",
       .want = {{"", KV{{"d", "one\ttab\ntwo"}, {"k", "v"}}}}},
      {.name = "multi-line string on one line",
       .text = "d = '''inline'''\n",
       .want = {{"", KV{{"d", "inline"}}}}},
      {.name = "unclosed multi-line string runs to the end without an error",
       .text = "a = 1\nd = \"\"\"\nrest\nof file\n",
       .want = {{"", KV{{"a", "1"}, {"d", "rest\nof file\n"}}}}},
      {.name = "CR LF line ends",
       .text = "[[mods]]\r\nmodId = \"a\"\r\ndescription = '''\r\nx\r\n'''\r\n",
       .want = {{"mods", KV{{"modId", "a"}, {"description", "x\n"}}}}},
      {.name = "lines without '=' are skipped; a repeated key keeps the later value",
       .text = "[mods]\nthis is not toml\nmodId = \"old\"\nmodId = \"new\"\n",
       .want = {{"mods", KV{{"modId", "new"}}}}},
      {.name = "quoted keys and dotted keys",
       .text = "\"quoted key\" = 1\n'a.b' = 2\n",
       .want = {{"", KV{{"quoted key", "1"}, {"a.b", "2"}}}}},
      {.name = "unclosed basic string on line 7; a later one keeps the first error",
       .text =
           "a=1\nb=2\nc=3\nd=4\ne=5\n[[mods]]\nmodId = \"broken\nx = \"ok\"\ny = 'also broken\n",
       .want = {{"", KV{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}}},
                {"mods", KV{{"modId", "broken"}, {"x", "ok"}, {"y", "also broken"}}}},
       .want_err = "第 7 行：字符串没有结束的引号"},
      {.name = "unclosed literal string",
       .text = "k = 'open\n",
       .want = {{"", KV{{"k", "open"}}}},
       .want_err = "第 1 行：字符串没有结束的引号"},
      {.name = "the line number after a multi-line string is the line where the value ended",
       .text = "d = '''\n1\n2\n'''\nbad = \"x\n",
       .want = {{"", KV{{"d", "1\n2\n"}, {"bad", "x"}}}},
       .want_err = "第 5 行：字符串没有结束的引号"},
      {.name = "a trailing backslash does not close the string",
       .text = "k = \"abc\\\n",
       .want = {{"", KV{{"k", "abc\\"}}}},
       .want_err = "第 1 行：字符串没有结束的引号"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    TomlDoc doc = parseTOML(c.text);
    EXPECT_EQ(doc.tables, c.want);
    if (c.want_err.empty()) {
      // The streamed message is only evaluated when the check fails, that is when err holds a
      // value, so the dereference only happens when there is an error to print.
      EXPECT_FALSE(doc.err.has_value()) << doc.err->message();
    } else {
      ASSERT_TRUE(doc.err.has_value());
      EXPECT_EQ(doc.err->message(), c.want_err);
    }
  }
}

TEST(Table, StrAndBooleanOnlyAnswerTheirOwnKind) {
  // num is stored as the text "3", so str answers for it while boolean does not; a boolean value
  // gives an empty str.
  TomlDoc doc = parseTOML("flag = true\ntext = \"yes\"\nnum = 3\n");
  ASSERT_EQ(doc.tables.size(), 1u);
  const table& t = doc.tables[0];
  EXPECT_EQ(t.str("flag"), "");
  EXPECT_TRUE(t.boolean("flag"));
  EXPECT_EQ(t.str("text"), "yes");
  EXPECT_FALSE(t.boolean("text"));
  EXPECT_EQ(t.str("num"), "3");
  EXPECT_EQ(t.str("missing"), "");
  EXPECT_FALSE(t.boolean("missing"));
}

TEST(TomlValue, MultiLineStringMovesTheLineIndex) {
  const std::vector<std::string> lines = {"d = \"\"\"", "one", "two\"\"\"", "after = 1"};
  size_t i = 0;
  // i starts at the key's line. Nothing follows the opening quotes, so the value starts on the
  // next line, and i ends on the line holding the closing quotes, index 2.
  ValueRead v = tomlValue("\"\"\"", lines, i);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(std::get<std::string>(v.value), "one\ntwo");
  EXPECT_FALSE(v.err.has_value());
}

TEST(BasicString, StopsAtTheClosingQuoteOrReportsItMissing) {
  // The escaped quote is kept as a quote, and the first unescaped quote ends the string;
  // everything after it is ignored.
  StringRead ok = basicString("\"a\\\"b\" ignored \"");
  EXPECT_EQ(ok.value, "a\"b");
  EXPECT_FALSE(ok.err.has_value());

  // Without a closing quote, the text read so far is still returned together with the error.
  StringRead open = basicString("\"never closed");
  EXPECT_EQ(open.value, "never closed");
  ASSERT_TRUE(open.err.has_value());
  EXPECT_EQ(open.err->message(), "字符串没有结束的引号");
}

TEST(UnescapeBasic, AppliesOnePassLeftToRight) {
  EXPECT_EQ(unescapeBasic("plain"), "plain");
  EXPECT_EQ(unescapeBasic("\\\\n"), "\\n");  // an escaped backslash, then a plain n
  EXPECT_EQ(unescapeBasic("a\\r\\nb"), "a\nb");
  // Unknown escapes such as \x and \U are left as they are, and a lone backslash at the end stays.
  EXPECT_EQ(unescapeBasic("\\x41\\U0001F600"), "\\x41\\U0001F600");
  EXPECT_EQ(unescapeBasic("end\\"), "end\\");
}

TEST(StripComment, IgnoresHashesInsideQuotes) {
  struct Case {
    std::string in, want;
  };
  // Inside double quotes a backslash escapes the quote. Inside single quotes it does not, so the
  // second ' ends the literal and the # after it starts a comment. An unclosed quote means nothing
  // is stripped, and the space before # is kept.
  const std::vector<Case> cases = {
      {"value # c", "value "},       {"\"a # b\" # c", "\"a # b\" "},
      {"'a # b' # c", "'a # b' "},   {"\"esc \\\" # still\" # c", "\"esc \\\" # still\" "},
      {"'lit \\' # c", "'lit \\' "}, {"\"unclosed # not a comment", "\"unclosed # not a comment"},
      {"# all comment", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripComment(c.in), c.want);
  }
}

TEST(UnquoteKey, TrimsAndUnquotesEachPart) {
  // Each dotted part is trimmed and unquoted, and a quoted part keeps its dots as one part, so
  // 'a.b' stays a single key.
  EXPECT_EQ(unquoteKey(" dependencies . \"mod_id\" "), "dependencies.mod_id");
  EXPECT_EQ(unquoteKey("'a.b'"), "a.b");
  EXPECT_EQ(unquoteKey("\"${mod_id}\""), "${mod_id}");
  EXPECT_EQ(unquoteKey("plain"), "plain");
}

}  // namespace
}  // namespace th::modinfo
