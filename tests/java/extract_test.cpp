/*
 * Tests extractArchive on tar.gz and zip archives built by the fixture. Unpack writes the entries
 * to a.tar.gz or a.zip in a temporary folder and extracts them into "out", passing the Linux
 * platform for tar.gz and the Windows platform for zip. The cases cover emptying the target first,
 * stripping a single top folder, keeping file modes, accepting backslash names, refusing any entry
 * or link that resolves outside the target, and the per-format message prefix when an archive
 * cannot be opened.
 */
#include "java/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "java/fixture.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;

using test::Entry;

class ExtractTest : public ::testing::Test {
 protected:
  // Packs `entries`, unpacks them into "out" and returns the outcome.
  Status Unpack(const std::vector<Entry>& entries, bool zip = false) {
    fs::path archive = tmp_.path() / (zip ? "a.zip" : "a.tar.gz");
    test::WriteArchive(archive, entries, zip);
    return extractArchive(archive.string(), out().string(), zip ? WindowsX64() : LinuxX64());
  }
  fs::path out() const { return tmp_.path() / "out"; }

  testsupport::ScopedTempDir tmp_;
};

TEST_F(ExtractTest, StripsTheOneTopFolderAndKeepsExecutableBits) {
  fs::create_directories(out());
  // The stale file placed in "out" beforehand must be gone afterwards.
  test::WriteFakeJava(out() / "stale.txt", "old");  // the folder is emptied first
  ASSERT_TRUE(Unpack(test::RuntimeEntries("jdk-21.0.3+9-jre", test::kBanner21)).ok());

  EXPECT_FALSE(fs::exists(out() / "stale.txt"));
  EXPECT_FALSE(fs::exists(out() / "jdk-21.0.3+9-jre"));
  struct stat st;
  ASSERT_EQ(::stat((out() / "bin" / "java").c_str(), &st), 0);
  // bin/java keeps its 0755 and release its 0644, so modes come from the archive.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((out() / "release").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(test::ReadAll(out() / "release"), "JAVA_VERSION=\"21.0.3\"\n");
}

TEST_F(ExtractTest, StripsTheTopFolderOfAZipWithBackslashNames) {
  // The leading backslash and the backslash separators count as path separators, so both entries
  // share the top folder jdk-17, which is then stripped.
  std::vector<Entry> entries = {
      {.name = "\\jdk-17\\bin\\java.exe", .content = "exe"},
      {.name = "jdk-17/lib/modules", .content = "mods"},
  };
  ASSERT_TRUE(Unpack(entries, /*zip=*/true).ok());
  EXPECT_EQ(test::ReadAll(out() / "bin" / "java.exe"), "exe");
  EXPECT_EQ(test::ReadAll(out() / "lib" / "modules"), "mods");
}

TEST_F(ExtractTest, KeepsTwoTopFoldersAsTheyAre) {
  // Two top folders, jdk-a and other, mean nothing is stripped and both appear under "out".
  std::vector<Entry> entries = test::RuntimeEntries("jdk-a", test::kBanner21);
  entries.push_back({.name = "other/readme.txt", .content = "hi"});
  ASSERT_TRUE(Unpack(entries).ok());
  EXPECT_TRUE(fs::exists(out() / "jdk-a" / "bin" / "java"));
  EXPECT_EQ(test::ReadAll(out() / "other" / "readme.txt"), "hi");
  EXPECT_FALSE(fs::exists(out() / "bin"));
}

TEST_F(ExtractTest, RefusesEntriesLeadingOutside) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  };
  // In link-chain, p/q/y points at "../.." from p/q, which resolves to the root. p/x then points
  // at "q/y/.." from p, which reaches the root and steps one level above it. write-through-link
  // fails even though its link resolves to a sibling folder: a file may not be written through a
  // symlink.
  const std::vector<Case> cases = {
      {.name = "dot-dot",
       .entries = {{.name = "a/ok.txt", .content = "1"}, {.name = "../evil.txt", .content = "x"}},
       .error = "tar.gz 内含非法路径: ../evil.txt"},
      {.name = "deep-dot-dot",
       .entries = {{.name = "top/bin/../../../evil.txt", .content = "x"},
                   {.name = "top/x", .content = "1"}},
       .error = "tar.gz 内含非法路径: top/bin/../../../evil.txt"},
      {.name = "absolute-link",
       .entries = {{.name = "a/link", .kind = Entry::kSymlink, .link = "/etc/passwd"},
                   {.name = "b/x", .content = "1"}},
       .error = "tar.gz 内含非法路径: a/link"},
      {.name = "escaping-link",
       .entries = {{.name = "a/link", .kind = Entry::kSymlink, .link = "../../.."},
                   {.name = "b/x", .content = "1"}},
       .error = "tar.gz 内含非法路径: a/link"},
      {.name = "write-through-link",
       .entries = {{.name = "a/dir", .kind = Entry::kSymlink, .link = "../b"},
                   {.name = "a/dir/x.txt", .content = "x"},
                   {.name = "b/y", .content = "1"}},
       .error = "tar.gz 内含非法路径: a/dir/x.txt"},
      // Each link alone stays inside; followed together they lead out.
      {.name = "link-chain",
       .entries = {{.name = "p/q/y", .kind = Entry::kSymlink, .link = "../.."},
                   {.name = "p/x", .kind = Entry::kSymlink, .link = "q/y/.."},
                   {.name = "r/z", .content = "1"}},
       .error = "tar.gz 内含非法路径: p/x"},
      {.name = "hardlink-outside",
       .entries = {{.name = "a/h", .kind = Entry::kHardlink, .link = "../../etc/passwd"},
                   {.name = "b/x", .content = "1"}},
       .error = "tar.gz 内含非法路径: a/h"},
  };
  // After each failure, nothing may have appeared in the temporary folder above "out", where an
  // escaping evil.txt or b/x.txt would land.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Unpack(c.entries);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(fs::exists(tmp_.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "b" / "x.txt"));
  }
}

TEST_F(ExtractTest, KeepsLinksThatStayInside) {
  // The symlink target is relative to its own folder. The hardlink target is the full archive name
  // including jdk/, which after stripping resolves to out/legal/java.base/LICENSE.
  std::vector<Entry> entries = {
      {.name = "jdk/legal/java.base/LICENSE", .content = "license"},
      {.name = "jdk/legal/java.sql/LICENSE",
       .kind = Entry::kSymlink,
       .link = "../java.base/LICENSE"},
      {.name = "jdk/lib/copy", .kind = Entry::kHardlink, .link = "jdk/legal/java.base/LICENSE"},
  };
  ASSERT_TRUE(Unpack(entries).ok());
  EXPECT_TRUE(fs::is_symlink(out() / "legal" / "java.sql" / "LICENSE"));
  EXPECT_EQ(test::ReadAll(out() / "legal" / "java.sql" / "LICENSE"), "license");
  EXPECT_EQ(test::ReadAll(out() / "lib" / "copy"), "license");
}

TEST_F(ExtractTest, ReportsAnUnreadableArchive) {
  fs::path bad = tmp_.path() / "bad.tar.gz";
  // The 12 bytes written are not a readable archive, so opening fails with the tar.gz prefix. A
  // zip path that does not exist gets the zip prefix.
  ASSERT_TRUE(util::WriteFile(bad, std::string("\x1f\x8b\x08\x00garbage", 12)).ok());
  Status st = extractArchive(bad.string(), out().string(), LinuxX64());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("打开 tar.gz 失败: ", 0), 0u) << st.error().message();

  st = extractArchive((tmp_.path() / "missing.zip").string(), out().string(), WindowsX64());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("打开 zip 失败: ", 0), 0u) << st.error().message();
}

}  // namespace
}  // namespace th::java
