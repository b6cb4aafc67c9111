/*
 * Tests the Java properties reader JavaProps and its helpers splitJavaKV, unescapeJava and
 * javaPropsOf against expected maps. When the build supplies TH_INST_JAVA_CP, the same inputs are
 * also read by java.util.Properties through a helper program, and both results must agree. Each of
 * those cases also records what the line editor ParseProps gives for the key "k", which differs
 * from Properties in several ways.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "inst/props.h"
#include "inst/temp_dir.h"
#include "platform/process.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::inst {
namespace {

using testing::TempDir;

TEST(JavaProps, FollowsTheFullSyntax) {
  // The input covers comments starting with '#' or '!', the ':' and '=' and blank separators,
  // escaped separators in keys, and continuations whose next line loses its leading blanks. It
  // also covers a '#' inside a continuation, duplicate keys, a lone CR ending a line, and a
  // backslash at the very end of the input.
  PropMap m = JavaProps(
      "# c\n"
      "! c\n"
      "a:b\n"
      "key = value  \n"
      "  spaced  value here\n"
      "k\\:x\\=y=v\n"
      "tabs\t=\tv2\n"
      "e=caf\\u00e9 \\U00E9\n"
      "esc=\\t\\n\\r\\f\\q\\\\\n"
      "bad=\\u12G4\n"
      "motd=Hello \\\n"
      "    World\n"
      "multi=a\\\n"
      "  # not a comment \\\n"
      "  end\n"
      "dup=1\n"
      "dup=2\n"
      "empty\n"
      "even=x\\\\\n"
      "next=y\n"
      "cr=1\rcr2=2\r\n"
      "last=z\\");
  std::map<std::string, std::string> want = {
      {"a", "b"},
      {"key", "value  "},
      {"spaced", "value here"},
      {"k:x=y", "v"},
      {"tabs", "v2"},
      {"e", "caf\xC3\xA9 U00E9"},
      {"esc", "\t\n\r\fq\\"},
      {"bad", "\\u12G4"},
      {"motd", "Hello World"},
      {"multi", "a# not a comment end"},
      {"dup", "2"},
      {"empty", ""},
      {"even", "x\\"},
      {"next", "y"},
      {"cr", "1"},
      {"cr2", "2"},
      {"last", "z"},
  };
  // Copying into a std::map makes the comparison independent of PropMap's own order.
  std::map<std::string, std::string> got(m.begin(), m.end());
  EXPECT_EQ(got, want);
}

// After the key, blanks are skipped and then at most one '=' or ':' with the blanks after it. In
// "a : = b" that skips " : " and leaves "= b". Blanks at the end of the value stay.
TEST(JavaProps, SplitKeyValueSkipsOneSeparatorAfterBlanks) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {.line = "a b", .key = "a", .value = "b"},
      {.line = "a = b", .key = "a", .value = "b"},
      {.line = "a : = b", .key = "a", .value = "= b"},
      {.line = "a==b", .key = "a", .value = "=b"},
      {.line = "a\\ b c", .key = "a\\ b", .value = "c"},
      {.line = "only", .key = "only", .value = ""},
      {.line = "v=x  ", .key = "v", .value = "x  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [k, v] = splitJavaKV(c.line);
    EXPECT_EQ(k, c.key);
    EXPECT_EQ(v, c.value);
  }
}

TEST(JavaProps, UnescapeJavaCombinesSurrogates) {
  // A high surrogate followed by a low one becomes one 4-byte UTF-8 character. A lone high
  // surrogate becomes U+FFFD (EF BF BD), and a trailing lone backslash is dropped.
  EXPECT_EQ(unescapeJava("\\ud83d\\ude00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(unescapeJava("\\ud83dx"), "\xEF\xBF\xBDx");
  EXPECT_EQ(unescapeJava("plain"), "plain");
  EXPECT_EQ(unescapeJava("a\\"), "a");
}

TEST(JavaProps, UnreadableFileGivesNoMap) {
  TempDir dir;
  EXPECT_FALSE(javaPropsOf(dir / "missing").has_value());
}

using PlainMap = std::map<std::string, std::string>;

// What java.util.Properties reads from each of `files`, through the helper compiled from
// PropsDump.java (one Java run for all); nullopt when no Java is available.
std::optional<std::vector<PlainMap>> ReadWithJava(const std::vector<std::string>& files) {
#ifndef TH_INST_JAVA_CP
  (void)files;
  // Without the helper's class path there is nothing to run, and the caller skips its test.
  return std::nullopt;
#else
  platform::ProcessSpec opts{.program = TH_JAVA,
                             .args = {"-cp", TH_INST_JAVA_CP, "PropsDump"},
                             .env = platform::CurrentEnvironment()};
  // All files go to a single Java run, so the JVM starts once.
  opts.args.insert(opts.args.end(), files.begin(), files.end());
  auto proc = platform::StartProcess(opts);
  if (!proc) {
    ADD_FAILURE() << proc.error().message();
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // Reads to end of file, retrying on EINTR. Any other error or a zero read ends the loop. Waiting
  // only after all output is read keeps the child from blocking on a full pipe.
  for (;;) {
    ssize_t n = ::read((*proc)->output_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!(*proc)->Wait().ok()) {
    ADD_FAILURE() << "java failed: " << out;
    return std::nullopt;
  }
  // "-" stands for an empty string. Bad hex becomes a marker, so the comparison fails visibly
  // instead of silently.
  auto unhex = [](const std::string& h) -> std::string {
    if (h == "-") return "";
    auto r = util::HexDecode(h);
    return r ? *r : std::string("<bad hex>");
  };
  std::vector<PlainMap> maps;
  // The helper prints "=" before each file's pairs and one "hexkey hexvalue" line per pair. A pair
  // before any "=" has no map and is reported.
  for (const auto& line : util::Split(out, "\n")) {
    if (line == "=") {
      maps.emplace_back();
      continue;
    }
    if (line.empty()) continue;
    auto parts = util::Split(line, " ");
    if (parts.size() != 2 || maps.empty()) {
      ADD_FAILURE() << "bad helper line: " << line;
      continue;
    }
    maps.back()[unhex(parts[0])] = unhex(parts[1]);
  }
  return maps;
#endif
}

// The editor column shows how ParseProps differs from Properties. It trims trailing blanks, keeps
// a continuation's backslash, keeps escapes raw, takes the first duplicate, does not end a line at
// a lone CR, and finds no key when the separator is a blank.
TEST(JavaProps, AgreesWithJavaUtilProperties) {
  struct Case {
    const char* name;
    const char* text;
    // What the line editor sees for the key "k" (nullopt: no such key/value line).
    std::optional<std::string> editor;
  } cases[] = {
      {.name = "colon", .text = "a:b\nk=x\n", .editor = "x"},
      {.name = "trailing blanks", .text = "k = value  \n", .editor = "value"},
      {.name = "continuation", .text = "k=Hello \\\n    World\n", .editor = "Hello \\"},
      {.name = "lower u", .text = "k=caf\\u00e9\n", .editor = "caf\xC3\xA9"},
      {.name = "upper U", .text = "k=caf\\U00E9\n", .editor = "caf\xC3\xA9"},
      {.name = "pair", .text = "k=\\ud83d\\ude00\n", .editor = "\xF0\x9F\x98\x80"},
      {.name = "duplicates", .text = "k=1\nk=2\n", .editor = "1"},
      {.name = "crlf and blanks", .text = "k=1\r\n\r\n\r\n  \n", .editor = "1"},
      {.name = "escapes", .text = "k=\\t\\q\\\\x\\=\nb\\ c=d\n", .editor = "\\t\\q\\\\x\\="},
      {.name = "blank separator", .text = "k v w\n", .editor = std::nullopt},
      {.name = "comment continuation", .text = "# c \\\nk=2\n", .editor = "2"},
      {.name = "utf8",
       .text = "k=\xE4\xB8\xAD\xE6\x96\x87\n",
       .editor = "\xE4\xB8\xAD\xE6\x96\x87"},
      {.name = "lone cr", .text = "k=1\rk2=2\n", .editor = "1\rk2=2"},
  };
  TempDir dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    files.push_back(dir.Write("case" + std::to_string(i) + ".properties", cases[i].text).string());
  }
  auto want = ReadWithJava(files);
  if (!want) GTEST_SKIP() << "no Java available";
  // One map per file, in the order the files were given.
  ASSERT_EQ(want->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    PropMap got = JavaProps(c.text);
    PlainMap got_map(got.begin(), got.end());
    EXPECT_EQ(got_map, (*want)[i]);
    EXPECT_EQ(ParseProps(c.text).Get("k"), c.editor);
  }
}

}  // namespace
}  // namespace th::inst
