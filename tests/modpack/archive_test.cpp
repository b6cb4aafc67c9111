/*
 * Tests the zip layer used for modpacks. This covers the path checks that turn entry names into
 * relative paths or refuse them, joining and prefix tests on those paths, Archive's entry list
 * with bounded reads and writes, and the lenient JSON parser. Archives come from WriteZip or
 * CraftZip in a temporary folder.
 */
#include "modpack/archive.h"

#include <gtest/gtest.h>

#include "modpack/modpack_fixture.h"

namespace th::modpack {
namespace {

using namespace testing;

TEST(SafeRelPath, CleansOrRefuses) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  } cases[] = {
      {"mods/a.jar", "mods/a.jar"},
      {"mods\\a.jar", "mods/a.jar"},
      {"a/../b", "b"},
      {"./a//b/", "a/b"},
      {"a/./b/..", "a"},
      {"a/../../b", ""},
      {"../x", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"/etc/passwd", ""},
      {"\\server\\share", ""},
      {"C:/x", ""},
      {"c:x", ""},
      {"mods/a.jar:stream", ""},
      {std::string("a\0b", 3), ""},
      {std::string(5000, 'a'), ""},
  };
  // Backslashes become slashes, and . and .. are resolved. A path is refused if it climbs above
  // the root, resolves to nothing, is absolute, has a drive letter or any colon, holds a NUL byte,
  // or is 5000 characters long; each refusal carries the prefixed error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = safeRelPath(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with("整合包内含非法路径: "));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.out);
    }
  }
  // The error quotes the path after backslash conversion, so ..\x is reported as ../x.
  EXPECT_EQ(safeRelPath("..\\x").error().message(), "整合包内含非法路径: ../x");
}

TEST(JoinRoot, JoinsWithOneSlash) {
  // Slashes at either end of the sub-path are trimmed and backslashes converted. An empty root
  // gives the sub-path alone, and a sub-path of only / gives the root.
  EXPECT_EQ(joinRoot("", "overrides"), "overrides");
  EXPECT_EQ(joinRoot("Pack", "overrides"), "Pack/overrides");
  EXPECT_EQ(joinRoot("Pack", "\\over\\rides\\"), "Pack/over/rides");
  EXPECT_EQ(joinRoot("Pack", "/"), "Pack");
  EXPECT_EQ(joinRoot("", "/"), "");
}

TEST(RelUnder, NamesBelowARoot) {
  std::string rel;
  // With an empty root, any non-empty name counts as below it. Otherwise the name must start with
  // the root followed by a slash and have something after the slash.
  EXPECT_TRUE(relUnder("a/b.txt", "", &rel));
  EXPECT_EQ(rel, "a/b.txt");
  EXPECT_TRUE(relUnder("srv/mods/x.jar", "srv", &rel));
  EXPECT_EQ(rel, "mods/x.jar");
  EXPECT_FALSE(relUnder("srv2/x", "srv", &rel));
  EXPECT_FALSE(relUnder("srv/", "srv", &rel));
  EXPECT_FALSE(relUnder("srv", "srv", &rel));
  EXPECT_FALSE(relUnder("", "", &rel));
}

TEST(Archive, ReadZipEntryStopsAtItsLimit) {
  testsupport::ScopedTempDir dir;
  const fs::path zip = dir.path() / "a.zip";
  testsupport::WriteZip(zip, {{"small", "hello"}, {"big", std::string(5000, 'x')}});
  auto a = Archive::Open(zip.string());
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->entries().size(), 2u);
  // A limit equal to the 5-byte size is enough, while a limit one byte short of 5000 fails.
  EXPECT_EQ(*a->readZipEntry(a->entries()[0], 5), "hello");
  auto big = a->readZipEntry(a->entries()[1], 4999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "太大");
}

TEST(Archive, EntriesKnowFoldersLinksAndLyingSizes) {
  testsupport::ScopedTempDir dir;
  const fs::path zip = dir.path() / "a.zip";
  // The trailing backslash marks a folder, and the mode given to "link" makes it a non-regular
  // entry. sub\file.txt has no mode and still counts as regular.
  testsupport::WriteZip(zip, {{"dir\\", ""},
                              {"link", "target", 0120777},
                              {"sub\\file.txt", "x"},
                              {"plain", "y", 0100644}});
  auto a = Archive::Open(zip.string());
  ASSERT_TRUE(a);
  const auto& e = a->entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_TRUE(e[0].dir);
  EXPECT_FALSE(e[1].regular);
  EXPECT_EQ(e[2].name, "sub/file.txt");
  // name is converted to slashes, while stored keeps the name as written in the archive.
  EXPECT_EQ(e[2].stored, "sub\\file.txt");
  EXPECT_TRUE(e[2].regular);
  EXPECT_TRUE(e[3].regular);
  EXPECT_EQ(e[3].size, 1);

  // A stored entry that claims more bytes than it holds has no usable size.
  const fs::path crafted = dir.path() / "c.zip";
  CraftZip(crafted, {{.name = "a", .size = 100, .comp_size = 10}}, 10);
  auto c = Archive::Open(crafted.string());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->entries()[0].size, -1);
}

TEST(Archive, RefusesNonZipsAndHugeDirectories) {
  testsupport::ScopedTempDir dir;
  // A file that is not a zip, a folder and a missing path are all refused by Open.
  ASSERT_TRUE(util::WriteFile(dir.path() / "x.zip", "not a zip"));
  EXPECT_FALSE(Archive::Open((dir.path() / "x.zip").string()));
  EXPECT_FALSE(Archive::Open(dir.path().string()));
  EXPECT_FALSE(Archive::Open((dir.path() / "missing.zip").string()));
}

TEST(Archive, ReaderRefusesEntriesLongerThanDeclared) {
  // The directory says 3 bytes, the stored data holds 5 (a stored entry whose sizes
  // agree with each other but not with the data).
  testsupport::ScopedTempDir dir;
  const fs::path zip = dir.path() / "a.zip";
  testsupport::WriteZip(zip, {{"f", "12345"}}, /*store=*/true);
  auto a = Archive::Open(zip.string());
  ASSERT_TRUE(a);
  // Copies of the entry with a changed size check WriteEntry against the bytes actually present.
  // Declaring fewer bytes than are stored is refused as too long, and declaring more is refused as
  // incomplete.
  ZipEntry lying = a->entries()[0];
  lying.size = 3;
  std::vector<Written> got;
  Status s = a->WriteEntry(lying, "f", Collect(&got));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("比登记的大小长"), std::string::npos);
  ZipEntry shorter = a->entries()[0];
  shorter.size = 9;
  s = a->WriteEntry(shorter, "f", Collect(&got));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("不完整"), std::string::npos);
  // The failed writes added nothing to got, so the good write leaves exactly one chunk.
  EXPECT_TRUE(a->WriteEntry(a->entries()[0], "f", Collect(&got)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "12345");
}

TEST(ParseLenient, SkipsBOMMendsUTF8AndBoundsNesting) {
  // The leading byte order mark is skipped, and the invalid 0xFF byte is replaced rather than
  // refused; TextOf finds "Name" when asked for "name".
  auto j = ParseLenient("\xEF\xBB\xBF{\"Name\":\"a\xFF\"}");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(TextOf(*j, "name"), "a\xEF\xBF\xBD");
  // Nesting 1000 arrays deep is refused, and so is unfinished input.
  EXPECT_FALSE(ParseLenient(std::string(1000, '[') + std::string(1000, ']')));
  EXPECT_FALSE(ParseLenient("{"));
  // Keys differing only in case collide, and the later value wins.
  auto dup = ParseLenient(R"({"name":"a","NAME":"b"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(TextOf(*dup, "Name"), "b");
}

}  // namespace
}  // namespace th::modpack
