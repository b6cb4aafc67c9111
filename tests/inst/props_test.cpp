/*
 * Tests the properties-file editor. ParseProps splits text into lines that keep their raw bytes
 * and, for key=value lines, a decoded key and value. Get, Set and Pairs read and change those
 * lines, and Text and Save write them back. LoadProps, EditProps and ForceProp work on files on
 * disk. The tests check that only changed lines are rewritten, that values round-trip through
 * escapeUnicode and unescapeUnicode, that UTF-16 files are refused and left untouched, and that
 * the second reader, javaPropsOf, agrees with the editor after ForceProp.
 */
#include "inst/props.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "inst/temp_dir.h"

namespace th::inst {
namespace {

using testing::TempDir;

TEST(Props, ParseKeepsRawLinesAndDecodesValues) {
  // The text holds seven lines but only five are kept: the blank and whitespace-only lines at the
  // end are dropped, while the blank second line, which sits between content lines, stays.
  Props p =
      ParseProps("# comment\r\n\r\nmotd = A \\u00e9 \\U00E9  \r\na:b\r\n  level-name=world\n\n \n");
  ASSERT_EQ(p.lines.size(), 5u);
  EXPECT_EQ(p.lines[0].raw, "# comment");
  EXPECT_FALSE(p.lines[1].isKV);
  EXPECT_EQ(p.lines[1].raw, "");
  EXPECT_TRUE(p.lines[2].isKV);
  EXPECT_EQ(p.lines[2].key, "motd");
  // The blanks around the key and at both ends of the value are trimmed, and the lower-case and
  // upper-case hex forms of the same escape decode to the same UTF-8 bytes.
  EXPECT_EQ(p.lines[2].val, "A \xC3\xA9 \xC3\xA9");
  EXPECT_FALSE(p.lines[3].isKV);  // the editor knows only "="
  EXPECT_EQ(p.lines[3].raw, "a:b");
  // The leading blanks before a key are skipped as well.
  EXPECT_EQ(p.lines[4].key, "level-name");
}

TEST(Props, LoneCarriageReturnStaysInsideItsLine) {
  // Only "\n" and "\r\n" end a line, so a lone carriage return becomes part of the value.
  Props p = ParseProps("a=1\rb=2\n");
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_EQ(p.lines[0].val, "1\rb=2");
}

TEST(Props, UnescapeHandlesSurrogatesAndLeavesOtherBackslashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {.in = "\\ud83d\\ude00", .want = "\xF0\x9F\x98\x80"},
      {.in = "\\uD83D\\uDE00", .want = "\xF0\x9F\x98\x80"},
      {.in = "\\ud83dx", .want = "\xEF\xBF\xBDx"},
      {.in = "\\ude00", .want = "\xEF\xBF\xBD"},
      {.in = "\\ud83d\\u0041",
       .want = "\xEF\xBF\xBD"
               "A"},
      {.in = "a\\tb\\u12", .want = "a\\tb\\u12"},
      {.in = "C:\\\\x", .want = "C:\\\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescapeUnicode(c.in), c.want);
  }
}

TEST(Props, EscapeWritesLowerCaseEscapesAndPairs) {
  EXPECT_EQ(escapeUnicode("caf\xC3\xA9"), "caf\\u00e9");
  EXPECT_EQ(escapeUnicode("\xE4\xB8\xAD"), "\\u4e2d");
  EXPECT_EQ(escapeUnicode("\xF0\x9F\x98\x80"), "\\ud83d\\ude00");
  EXPECT_EQ(escapeUnicode("a\xFF"), "a\\ufffd");
  EXPECT_EQ(escapeUnicode("a\nb\rc"), "a\\u000ab\\u000dc");
}

// Values whose text looks like the line format's own escapes or that the reader would
// trim must come back exactly as they were set.
TEST(Props, EveryValueSetReadsBackAfterAWrite) {
  const char* values[] = {
      "\\u0041",         // a backslash that starts an escape
      "\\\\u0041",       // two backslashes, the second starting one
      "C:\\dir\\x",    // plain backslashes stay plain
      " hi ",            // blanks at both ends
      "   ",             // only blanks
      "a\xE3\x80\x80",   // U+3000 at the end
      "\xE3\x80\x80x",   // U+3000 at the start
      "\\ud83d\\ude00",  // the text of a surrogate pair
  };
  // Each value replaces motd, is written out by Text and parsed again, and Get must return exactly
  // the bytes that were set.
  for (const char* v : values) {
    SCOPED_TRACE(v);
    Props p = ParseProps("motd=old\n");
    ASSERT_TRUE(p.Set("motd", v).ok());
    EXPECT_EQ(ParseProps(p.Text()).Get("motd"), std::string(v)) << p.Text();
  }
  EXPECT_EQ(escapeUnicode("\\u0041"), "\\u005cu0041");
  EXPECT_EQ(escapeUnicode(" a b "), "\\u0020a b\\u0020");
}

TEST(Props, SaveWritesLfDropsTrailingBlanksAndKeepsInnerBlanks) {
  TempDir dir;
  // Two blank lines end the file and one sits between motd and pvp; after the save the inner one
  // stays and the trailing ones are gone.
  auto path = dir.Write("server.properties", "#c\r\nmotd=caf\\u00E9\r\n\r\npvp=true\r\n\r\n\r\n");
  auto p = LoadProps(path);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->Save(path).ok());
  // Lines keep their bytes (the escape's upper-case digits too); only line ends change.
  EXPECT_EQ(dir.Read("server.properties"), "#c\nmotd=caf\\u00E9\n\npvp=true\n");
  // The new text goes through a .tmp sibling, which must not remain after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir / "server.properties.tmp"));
}

// Editing one key leaves every other line exactly as it was, whatever its encoding: a
// file that is not UTF-8 is read as ISO-8859-1, as the game reads it.
TEST(Props, EditOfOneKeyKeepsEveryOtherLineByteForByte) {
  struct Case {
    const char* name;
    std::string before;
    std::string motd;  // what Get reads
    std::string after;
  } cases[] = {
      {.name = "utf-8",
       .before = "#Minecraft\nmotd=caf\xC3\xA9  \nlevel-name = my world\nmax-players=20\n",
       .motd = "caf\xC3\xA9",
       .after = "#Minecraft\nmotd=caf\xC3\xA9  \nlevel-name = my world\nmax-players=30\n"},
      {.name = "latin-1",
       .before = "motd=caf\xE9\nmax-players=20\n",
       .motd = "caf\xC3\xA9",
       .after = "motd=caf\xE9\nmax-players=30\n"},
      {.name = "gbk",
       .before = "# \xB7\xFE\xCE\xF1\xC6\xF7\nmotd=\xD6\xD0\xCE\xC4\nmax-players=20\n",
       .motd = "\xC3\x96\xC3\x90\xC3\x8E\xC3\x84",  // as the game reads it
       .after = "# \xB7\xFE\xCE\xF1\xC6\xF7\nmotd=\xD6\xD0\xCE\xC4\nmax-players=30\n"},
  };
  // For each encoding the file is loaded and only max-players is changed through EditProps, and
  // the rest of the file must match byte for byte. In the non-UTF-8 cases each high byte is read
  // as one character, so Get returns its two-byte UTF-8 form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.Write("server.properties", c.before);
    ASSERT_EQ(LoadProps(path)->Get("motd"), c.motd);
    ASSERT_TRUE(EditProps(path, [](Props& p) { return p.Set("max-players", "30"); }).ok());
    EXPECT_EQ(dir.Read("server.properties"), c.after);
    // The changed line itself is written in ASCII with escapes, right in either reading.
    ASSERT_TRUE(EditProps(path, [](Props& p) { return p.Set("motd", "caf\xC3\xA9!"); }).ok());
    EXPECT_EQ(LoadProps(path)->Get("motd"), "caf\xC3\xA9!");
    EXPECT_NE(dir.Read("server.properties").find("motd=caf\\u00e9!\n"), std::string::npos);
  }
}

TEST(Props, Utf16FileIsRefusedAndLeftAlone) {
  // Files with either byte-order mark, and one with NUL bytes but no mark, must be refused alike
  // by LoadProps, EditProps and ForceProp, with their bytes left as they were.
  const std::string le("\xFF\xFEm\0o\0t\0d\0=\0a\0\n\0", 16);
  const std::string be("\xFE\xFF\0m\0=\0a\0\n", 10);
  const std::string no_bom("m\0=\0a\0\n\0", 8);
  for (const std::string& bytes : {le, be, no_bom}) {
    TempDir dir;
    auto path = dir.Write("server.properties", bytes);
    auto p = LoadProps(path);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(),
              "server.properties 是 UTF-16 编码（或者不是文本文件），服务器读不懂它，Tarnhold "
              "也不会去改它；请用文本编辑器把它另存为 UTF-8 编码再试");
    EXPECT_FALSE(EditProps(path, [](Props& q) { return q.Set("pvp", "false"); }).ok());
    EXPECT_FALSE(ForceProp(path, "pvp", "false").ok());
    EXPECT_EQ(dir.Read("server.properties"), bytes);
  }
}

TEST(Props, CharacterAboveBmpRoundTripsAsTwoEscapes) {
  TempDir dir;
  auto path = dir / "server.properties";
  Props p;
  ASSERT_TRUE(p.Set("motd", "\xF0\x9F\x98\x80").ok());
  ASSERT_TRUE(p.Save(path).ok());
  EXPECT_EQ(dir.Read("server.properties"), "motd=\\ud83d\\ude00\n");
  auto again = LoadProps(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Get("motd"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(javaPropsOf(path)->at("motd"), "\xF0\x9F\x98\x80");
}

TEST(Props, GetAndSetUseTheFirstDuplicate) {
  // Get and Set act on the first of the duplicate keys and leave the later a=3 line alone. A new
  // key is appended at the end, and Pairs lists every key-value line in file order, duplicates
  // included.
  Props p = ParseProps("a=1\nb=2\na=3\n");
  EXPECT_EQ(p.Get("a"), "1");
  ASSERT_TRUE(p.Set("a", "9").ok());
  EXPECT_EQ(p.Text(), "a=9\nb=2\na=3\n");
  ASSERT_TRUE(p.Set("c", "x y").ok());
  EXPECT_EQ(p.Text(), "a=9\nb=2\na=3\nc=x y\n");
  auto pairs = p.Pairs();
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[2].key, "a");
  EXPECT_EQ(pairs[2].value, "3");
  EXPECT_FALSE(p.Get("missing").has_value());
}

TEST(Props, SetRefusesBadKeysAndControlCharacters) {
  struct Case {
    const char* key;
    std::string value;
    const char* want;  // "" = accepted
  } cases[] = {
      {.key = "level-name", .value = "world_2.x", .want = ""},
      {.key = "a b", .value = "1", .want = "配置项名称只能用字母、数字、点、下划线和连字符: a b"},
      {.key = "", .value = "1", .want = "配置项名称只能用字母、数字、点、下划线和连字符: "},
      {.key = "a=b", .value = "1", .want = "配置项名称只能用字母、数字、点、下划线和连字符: a=b"},
      {.key = "motd",
       .value = "hi\nenable-rcon=true",
       .want = "配置项 motd 的值里不能有换行、制表符这类控制字符"},
      {.key = "motd", .value = "a\tb", .want = "配置项 motd 的值里不能有换行、制表符这类控制字符"},
      {.key = "motd",
       .value = "a\xC2\x85",
       .want = "配置项 motd 的值里不能有换行、制表符这类控制字符"},
  };
  // Keys are checked against a set of allowed characters, and values are checked for control
  // characters, including one outside ASCII in the last case. A refused Set returns an error and
  // adds no line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Props p;
    Status s = p.Set(c.key, c.value);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
      EXPECT_TRUE(p.lines.empty());
    }
  }
}

TEST(Props, EscapedLineFeedReadFromFileCannotAddKeysOnSave) {
  TempDir dir;
  // The value read from the file holds an escaped line feed. Get decodes it into a real newline,
  // and Save must escape it again, so the full reader still finds no separate enable-rcon key.
  auto path = dir.Write("server.properties", "motd=hi\\u000aenable-rcon=true\n");
  auto p = LoadProps(path);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Get("motd"), "hi\nenable-rcon=true");
  ASSERT_TRUE(p->Save(path).ok());
  EXPECT_EQ(dir.Read("server.properties"), "motd=hi\\u000aenable-rcon=true\n");
  EXPECT_EQ(javaPropsOf(path)->count("enable-rcon"), 0u);
}

TEST(Props, MissingFileLoadsEmptyAndSavesEmpty) {
  TempDir dir;
  auto path = dir / "server.properties";
  // A missing file loads as an empty Props; saving it creates an empty file, and a later Set plus
  // Save writes just that one line.
  auto p = LoadProps(path);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->lines.empty());
  ASSERT_TRUE(p->Save(path).ok());
  EXPECT_EQ(dir.Read("server.properties"), "");
  ASSERT_TRUE(p->Set("server-port", "25570").ok());
  ASSERT_TRUE(p->Save(path).ok());
  EXPECT_EQ(dir.Read("server.properties"), "server-port=25570\n");
}

TEST(Props, LoadOfAFolderIsAnError) {
  TempDir dir;
  // A directory at the path is an error, not an empty file.
  std::filesystem::create_directory(dir / "server.properties");
  EXPECT_FALSE(LoadProps(dir / "server.properties").ok());
}

// A read or a save that fails says which file, then the system's reason.
TEST(Props, FailuresNameTheFileAndTheReason) {
  TempDir dir;
  const auto folder = dir / "server.properties";
  std::filesystem::create_directories(folder / "inside");
  // A directory at the path makes both the read and the save fail with EISDIR, so each message
  // ends with util::ErrnoText of that errno, after the path.
  const std::string reason = util::ErrnoText(EISDIR);
  Status edited = EditProps(folder, [](Props& p) { return p.Set("motd", "hi"); });
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().message(), "没能读取 " + folder.string() + "：" + reason);
  Status saved = ParseProps("motd=hi\n").Save(folder);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "没能保存 " + folder.string() + "：" + reason);
}

TEST(Props, SaveReplacesTheFileThroughRename) {
  TempDir dir;
  auto path = dir.Write("server.properties", "a=1\n");
  // A hard link to the old file keeps the old content: the new text went into a new file.
  std::filesystem::create_hard_link(path, dir / "old");
  Props p = ParseProps("a=2\n");
  ASSERT_TRUE(p.Save(path).ok());
  EXPECT_EQ(dir.Read("server.properties"), "a=2\n");
  // If Save had written into the existing file, the hard link would show a=2 as well.
  EXPECT_EQ(dir.Read("old"), "a=1\n");
}

TEST(ForceProp, AppendsAWinningLineWhenTheFullReaderDisagrees) {
  TempDir dir;
  auto path = dir.Write("server.properties", "a=1\nb=2\na=3");
  // The editor sets the first a, but javaPropsOf takes the last one, a=3. ForceProp therefore
  // terminates the unfinished last line and appends a blank line and another a line, and
  // afterwards both readers see the new value.
  ASSERT_TRUE(ForceProp(path, "a", "\xC3\xA9").ok());
  EXPECT_EQ(dir.Read("server.properties"), "a=\\u00e9\nb=2\na=3\n\na=\\u00e9\n");
  EXPECT_EQ(javaPropsOf(path)->at("a"), "\xC3\xA9");
  EXPECT_EQ(LoadProps(path)->Get("a"), "\xC3\xA9");
}

// The game reads backslashes and a leading blank differently from the editor; the line
// appended for it must say the same value in its own syntax.
TEST(ForceProp, TheGameSeesBackslashesAndLeadingBlanksAsSet) {
  // Each value is written differently for the game's reader: a backslash, a leading blank, text
  // that looks like an escape, and a non-ASCII character followed by a trailing backslash.
  const char* values[] = {"C:\\dir", " lead", "\\u0041", "tab\\t", "\xE4\xB8\xAD \\"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    TempDir dir;
    auto path = dir.Write("server.properties", "motd=old\n");
    ASSERT_TRUE(ForceProp(path, "motd", v).ok());
    EXPECT_EQ(javaPropsOf(path)->at("motd"), v) << dir.Read("server.properties");
    EXPECT_EQ(LoadProps(path)->Get("motd"), std::string(v));
  }
}

TEST(ForceProp, CompletesALastLineWithoutLineFeed) {
  TempDir dir;
  // The editor sees "a" on its own line; the full reader sees the continuation.
  auto path = dir.Write("server.properties", "x=1\\\na=5");
  ASSERT_TRUE(ForceProp(path, "a", "7").ok());
  EXPECT_EQ(javaPropsOf(path)->at("a"), "7");
  std::string text = dir.Read("server.properties");
  // The editor has already changed a=5 to a=7 and added its missing line feed; the forced copy
  // comes after one blank line.
  EXPECT_TRUE(text.ends_with("a=7\n\na=7\n")) << text;
}

TEST(ForceProp, StopsWhenBothReadersAgree) {
  TempDir dir;
  auto path = dir.Write("server.properties", "a=1\n");
  // Both readers already agree after the plain edit, so nothing is appended. A missing file is
  // created holding only the one line.
  ASSERT_TRUE(ForceProp(path, "a", "2").ok());
  EXPECT_EQ(dir.Read("server.properties"), "a=2\n");
  ASSERT_TRUE(ForceProp(dir / "new.properties", "b", "3").ok());
  EXPECT_EQ(dir.Read("new.properties"), "b=3\n");
}

TEST(ForceProp, RefusesABadKeyWithoutTouchingTheFile) {
  TempDir dir;
  auto path = dir.Write("server.properties", "a=1\n");
  // A key containing a newline is refused, and the file keeps its bytes.
  EXPECT_FALSE(ForceProp(path, "a\nb", "2").ok());
  EXPECT_EQ(dir.Read("server.properties"), "a=1\n");
}

}  // namespace
}  // namespace th::inst
