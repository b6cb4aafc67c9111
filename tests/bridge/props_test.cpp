/*
 * Tests the properties-file reader and editor. ParseProps splits bytes into lines and remembers a
 * leading UTF-8 byte-order mark and whether any CR LF was seen. Get reads keys with the usual
 * properties syntax. Set and Delete edit lines in place, and Bytes writes the document back with
 * the remembered mark and line ends. Several cases re-parse the written bytes to check that values
 * survive the round trip.
 */
#include "bridge/props.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace th::bridge {
namespace {

using Lines = std::vector<std::string>;

// lines holds each line without its line end or the mark. out is what Bytes() writes when nothing
// was edited.
TEST(ParseProps, LineEndsMarkAndLines) {
  struct Case {
    std::string in;
    Lines lines;
    bool bom, crlf;
    std::string out;  // Bytes() of the unchanged document
  } cases[] = {
      {.in = "", .lines = {}, .bom = false, .crlf = false, .out = ""},
      {.in = "\n", .lines = {""}, .bom = false, .crlf = false, .out = "\n"},
      {.in = "a=1\nb=2\n",
       .lines = {"a=1", "b=2"},
       .bom = false,
       .crlf = false,
       .out = "a=1\nb=2\n"},
      // Without a final line end: the same lines, and one is added when written back.
      {.in = "a=1\nb=2", .lines = {"a=1", "b=2"}, .bom = false, .crlf = false, .out = "a=1\nb=2\n"},
      // Any CR LF makes every line end CR LF; a lone CR is a line break too.
      {.in = "a=1\r\nb=2\nc=3\rd=4",
       .lines = {"a=1", "b=2", "c=3", "d=4"},
       .bom = false,
       .crlf = true,
       .out = "a=1\r\nb=2\r\nc=3\r\nd=4\r\n"},
      {.in = "a=1\rb=2\r",
       .lines = {"a=1", "b=2"},
       .bom = false,
       .crlf = false,
       .out = "a=1\nb=2\n"},
      {.in = "\xEF\xBB\xBF"
             "a=1\r\n",
       .lines = {"a=1"},
       .bom = true,
       .crlf = true,
       .out = "\xEF\xBB\xBF"
              "a=1\r\n"},
      {.in = "\xEF\xBB\xBF", .lines = {}, .bom = true, .crlf = false, .out = "\xEF\xBB\xBF"},
      {.in = "\xEF\xBB", .lines = {"\xEF\xBB"}, .bom = false, .crlf = false, .out = "\xEF\xBB\n"},
  };
  // In the last case only two bytes of the mark are present. They stay as line content and gain a
  // line end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Props p = ParseProps(c.in);
    EXPECT_EQ(p.lines, c.lines);
    EXPECT_EQ(p.bom, c.bom);
    EXPECT_EQ(p.crlf, c.crlf);
    // Bytes ends every line, so a document without a final line end changes when written back,
    // while an empty document stays empty.
    EXPECT_EQ(p.Bytes(), c.out);
  }
}

// The cases cover separators, leading blanks, comments, duplicate keys, escapes and continuations.
// want is nullopt when the key is absent.
TEST(Props, GetFollowsTheSyntax) {
  struct Case {
    std::string file, key;
    std::optional<std::string> want;
  } cases[] = {
      {.file = "key = value  ", .key = "key", .want = "value  "},  // trailing blanks stay
      {.file = "key   value", .key = "key", .want = "value"},
      {.file = "key:value", .key = "key", .want = "value"},
      {.file = "key : value", .key = "key", .want = "value"},
      {.file = "key", .key = "key", .want = ""},
      {.file = "  \t\fkey=v", .key = "key", .want = "v"},
      {.file = "# key=v\n! key=w", .key = "key", .want = std::nullopt},
      {.file = "  # key=v", .key = "key", .want = std::nullopt},
      {.file = "k=1\nk=2", .key = "k", .want = "2"},  // the last entry counts
      {.file = "a\\=b=c", .key = "a=b", .want = "c"},
      {.file = "a\\ b c", .key = "a b", .want = "c"},
      {.file = "k=a\\\n   b", .key = "k", .want = "ab"},
      {.file = "k=a\\\\\nb=c", .key = "k", .want = "a\\"},  // an even run does not continue
      {.file = "k=a\\", .key = "k", .want = "a"},           // the last line loses its backslash
      {.file = "k=a\\\n# x\nb", .key = "k", .want = "a# x"},
      {.file = "k=\\t\\n\\r\\f\\q", .key = "k", .want = "\t\n\r\fq"},
      {.file = "k=\\u0041\\u4e2d", .key = "k", .want = "A中"},
      {.file = "k=\\uD83D\\uDE00", .key = "k", .want = "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {.file = "k=\\u12x", .key = "k", .want = "u12x"},
      {.file = "K=1", .key = "k", .want = std::nullopt},  // keys are compared exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ParseProps(c.file).Get(c.key), c.want);
  }
}

TEST(UnescapeProp, LoneBackslashAtTheEndStays) {
  // Unlike Get on a last line, unescapeProp keeps a trailing lone backslash.
  EXPECT_EQ(unescapeProp("a\\"), "a\\");
  EXPECT_EQ(unescapeProp("plain"), "plain");
}

// Set returns whether the bytes changed. The last check re-parses the output and reads the value
// back.
TEST(Props, SetWritesEscapedLinesInPlace) {
  struct Case {
    std::string file, key, value;
    bool changed;
    std::string out;
  } cases[] = {
      {.file = "a=1\nb=2\n", .key = "a", .value = "1", .changed = false, .out = "a=1\nb=2\n"},
      // A single entry with the value is left however it is spelled.
      {.file = "a : 1\n", .key = "a", .value = "1", .changed = false, .out = "a : 1\n"},
      {.file = "a=1\nb=2\n", .key = "a", .value = "3", .changed = true, .out = "a=3\nb=2\n"},
      {.file = "a=1\nb=2\n", .key = "c", .value = "3", .changed = true, .out = "a=1\nb=2\nc=3\n"},
      {.file = "a=1\n\n\n", .key = "c", .value = "3", .changed = true, .out = "a=1\nc=3\n\n\n"},
      {.file = "\n  \n", .key = "c", .value = "3", .changed = true, .out = "c=3\n\n  \n"},
      {.file = "", .key = "c", .value = "3", .changed = true, .out = "c=3\n"},
      {.file = "k=1\nx=0\nk=1\n", .key = "k", .value = "1", .changed = true, .out = "x=0\nk=1\n"},
      {.file = "k=a\\\n  b\nz=1\n", .key = "k", .value = "c", .changed = true, .out = "k=c\nz=1\n"},
      {.file = "", .key = "k", .value = " lead", .changed = true, .out = "k=\\ lead\n"},
      {.file = "", .key = "k", .value = "a\nb", .changed = true, .out = "k=a\\nb\n"},
      {.file = "", .key = "k", .value = "x=y:z#!中", .changed = true, .out = "k=x=y:z#!中\n"},
      {.file = "", .key = "k", .value = "\t\\\f\r", .changed = true, .out = "k=\\t\\\\\\f\\r\n"},
      {.file = "a=1\r\n", .key = "b", .value = "2", .changed = true, .out = "a=1\r\nb=2\r\n"},
  };
  // A new key goes after the last non-blank line, so trailing blank lines stay at the end. When a
  // key appears twice, the earlier entries are removed and the last one is rewritten. A continued
  // entry becomes one line. A leading space and control characters are escaped, but = : # ! inside
  // a value are not. CR LF documents keep CR LF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.key + "=" + c.value);
    Props p = ParseProps(c.file);
    EXPECT_EQ(p.Set(c.key, c.value), c.changed);
    EXPECT_EQ(p.Bytes(), c.out);
    EXPECT_EQ(ParseProps(p.Bytes()).Get(c.key), c.value);
  }
}

// Each file ends so that a line appended naively would be read as a continuation of the last
// entry. Set must keep every existing key's value and make the new key readable.
TEST(Props, ANewKeyIsNeverTakenAsTheContinuationOfTheLastEntry) {
  for (std::string file :
       {"a=1\\", "a=1\\\n\n", "a=x\\\n  1\\\n  \n", "# note\\\nb=2\\", "a=1\n\\", " \\\n\n",
        // Only space, tab and form feed are blank here: a line of other white space
        // (U+205F) is the entry's content, not a blank line after it.
        "a=1\\\n\xe2\x81\x9f"}) {
    SCOPED_TRACE(file);
    Props p = ParseProps(file);
    std::map<std::string, std::optional<std::string>> before;
    // Records the value of every key before the edit, to compare after re-parsing.
    for (const auto& k : p.Keys()) before[k] = p.Get(k);
    EXPECT_TRUE(p.Set("new", "v"));
    Props again = ParseProps(p.Bytes());
    EXPECT_EQ(again.Get("new"), "v");
    for (const auto& [k, v] : before) EXPECT_EQ(again.Get(k), v) << k;
  }
  // A comment does not continue: its backslash stays.
  Props p = ParseProps("a=1\n# note\\\n");
  p.Set("b", "2");
  EXPECT_EQ(p.Bytes(), "a=1\n# note\\\nb=2\n");
  // A backslash alone is an entry with an empty key: it stays, ended by a blank line.
  Props lone = ParseProps("a=1\n\\");
  lone.Set("b", "2");
  EXPECT_EQ(lone.Bytes(), "a=1\n\\\n\nb=2\n");
}

// Delete removes all three lines of the continued k entry and the later k=2, and it leaves the
// comment alone. A second Delete finds nothing and returns false.
TEST(Props, DeleteRemovesEveryEntryWithItsContinuations) {
  Props p = ParseProps("# head\nk=a\\\n  b\\\n  c\nx=1\nk=2\n");
  EXPECT_TRUE(p.Delete("k"));
  EXPECT_EQ(p.Bytes(), "# head\nx=1\n");
  EXPECT_FALSE(p.Delete("k"));
  // DeleteWhere removes the entries whose key matches the predicate, here x=1.
  EXPECT_TRUE(p.DeleteWhere([](std::string_view key) { return key.starts_with("x"); }));
  EXPECT_EQ(p.Bytes(), "# head\n");
}

TEST(Props, KeysInFirstOrderAndComments) {
  Props p = ParseProps("b=1\na=2\nb=3\n# c=4\n");
  // Keys lists each key once, in the order of its first entry, and skips comment lines.
  EXPECT_EQ(p.Keys(), (Lines{"b", "a"}));
  Props fresh;
  fresh.crlf = true;
  // Comment writes the text after "# ", ended as crlf asks, and Set appends after it.
  fresh.Comment("说明");
  fresh.Set("enabled", "true");
  EXPECT_EQ(fresh.Bytes(), "# 说明\r\nenabled=true\r\n");
}

TEST(Entries, SpanTheirContinuationLines) {
  auto es = entries({"a=1\\", "  2", "", "#c", "b"});
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].first, 0u);
  EXPECT_EQ(es[0].last, 1u);
  EXPECT_EQ(es[0].val, "12");
  EXPECT_EQ(es[1].first, 4u);
  EXPECT_EQ(es[1].key, "b");
}

}  // namespace
}  // namespace th::bridge
