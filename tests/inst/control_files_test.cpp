/*
 * Tests for the control-file helpers: IsControlFile sorts relative paths, ScrubControlFiles
 * deletes those files under a server folder without reaching through symbolic links, and the
 * level-name functions read level-name from server.properties. SafeLevelName decides which names
 * stay inside the folder, LevelName falls back to world, and CheckLevelName flags ambiguous
 * spellings. Each case builds its files in a fresh TempDir, so no case sees another's files.
 */
#include "inst/control_files.h"

#include <gtest/gtest.h>

#include "inst/temp_dir.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Matching ignores case and takes backslashes. Whole folders such as logs, crash-reports and
// .tarnhold/config-backups count only for paths inside them, so bare "logs" is false. Only
// top-level names count, so "world/instance.json" is false.
TEST(IsControlFile, KnowsTheApplicationsFiles) {
  struct Case {
    const char* rel;
    bool want;
  } cases[] = {
      {.rel = "INSTANCE.JSON", .want = true},
      {.rel = "run.bat", .want = true},
      {.rel = "config\\tarnhold\\companion.properties", .want = true},
      {.rel = "logs/latest.log", .want = true},
      {.rel = "crash-reports/x.txt", .want = true},
      {.rel = ".tarnhold/config-backups/a", .want = true},
      {.rel = "world/instance.json", .want = false},
      {.rel = "config/other.toml", .want = false},
      {.rel = "server.properties", .want = false},
      {.rel = "logs", .want = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(IsControlFile(c.rel), c.want);
  }
}

// srv/crash-reports is a link to the outside folder. srv2/config is a link whose target holds
// tarnhold/keep.txt, so following links while scrubbing config/tarnhold would delete outside
// files.
TEST(ScrubControlFiles, RemovesControlFilesButNeverFollowsLinks) {
  TempDir dir;
  TempDir outside;
  outside.Write("keep.txt", "keep");
  dir.Write("srv/instance.json", "{}");
  dir.Write("srv/run.bat", "x");
  dir.Write("srv/server.properties", "a=b");
  dir.Write("srv/config/tarnhold/companion.properties", "x");
  dir.Write("srv/config/other.toml", "x");
  dir.Write("srv/logs/latest.log", "x");
  // A link in place of the crash-reports folder, and a config folder reached through a
  // link, must not take the outside folder's files with them.
  fs::create_directory_symlink(outside.path(), dir / "srv/crash-reports");
  fs::create_directories(dir / "srv2");
  fs::create_directory_symlink(outside.path(), dir / "srv2/config");
  // Written after the link exists, into the very folder that srv2/config/tarnhold resolves to.
  outside.Write("tarnhold/keep.txt", "keep");

  ScrubControlFiles(dir / "srv");
  ScrubControlFiles(dir / "srv2");
  EXPECT_FALSE(fs::exists(dir / "srv/instance.json"));
  EXPECT_FALSE(fs::exists(dir / "srv/run.bat"));
  EXPECT_FALSE(fs::exists(dir / "srv/config/tarnhold"));
  EXPECT_FALSE(fs::exists(dir / "srv/logs"));
  // symlink_status looks at the link itself; plain exists would follow it to the outside folder,
  // which is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "srv/crash-reports")));
  EXPECT_TRUE(fs::exists(dir / "srv/server.properties"));
  EXPECT_TRUE(fs::exists(dir / "srv/config/other.toml"));
  EXPECT_EQ(outside.Read("keep.txt"), "keep");
  EXPECT_EQ(outside.Read("tarnhold/keep.txt"), "keep");
}

// Surrounding spaces are trimmed and both separators work. ".." passes only while it never climbs
// above the start: "a/../b" passes, "a/../../x" fails. Absolute, rooted and drive forms fail.
// Windows device names fail in any case, in subfolders or with an extension, but "com10" passes. A
// dots-and-spaces part like ". ." fails.
TEST(SafeLevelName, AcceptsOnlyLocalNames) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {.name = "world", .want = true},
      {.name = " worlds/survival ", .want = true},
      {.name = "worlds\\survival", .want = true},
      {.name = "a/../b", .want = true},
      {.name = "", .want = false},
      {.name = "  ", .want = false},
      {.name = ".", .want = false},
      {.name = "..", .want = false},
      {.name = "../x", .want = false},
      {.name = "a/../../x", .want = false},
      {.name = "C:\\world", .want = false},
      {.name = "C:world", .want = false},
      {.name = "\\world", .want = false},
      {.name = "/world", .want = false},
      {.name = "AUX", .want = false},
      {.name = "worlds/com1.txt", .want = false},
      {.name = "lpt9", .want = false},
      {.name = "CONOUT$", .want = false},
      {.name = "com10", .want = true},
      {.name = "a/. ./b", .want = false},
      {.name = "world. ", .want = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeLevelName(c.name), c.want);
  }
}

// A safe value comes back trimmed. An unsafe value, a missing key or a missing file all give
// "world", and ":" works as a separator.
TEST(LevelName, FallsBackToWorld) {
  struct Case {
    const char* props;  // nullptr: no file
    const char* want;
  } cases[] = {
      {.props = "level-name= survival \n", .want = "survival"},
      {.props = "level-name=../x\n", .want = "world"},
      {.props = "motd=x\n", .want = "world"},
      {.props = nullptr, .want = "world"},
      {.props = "level-name:colon\n", .want = "colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props ? c.props : "no file");
    TempDir dir;
    if (c.props) dir.Write("server.properties", c.props);
    EXPECT_EQ(LevelName(dir.path()), c.want);
  }
}

TEST(CheckLevelName, ReportsAmbiguityAndSafety) {
  struct Case {
    const char* props;  // nullptr: no file
    std::string want;
    bool safe;
  } cases[] = {
      {.props = "level-name=world\n", .want = "world", .safe = true},
      {.props = "level-name=../evil\n", .want = "../evil", .safe = false},
      {.props = "level-name=wor\\\n  ld\n",
       .want = "world（这一项在文件里的写法有歧义）",
       .safe = false},
      {.props = "level-name=a\nlevel-name=b\n",
       .want = "b（这一项在文件里的写法有歧义）",
       .safe = false},
      {.props = "level-name:x\n", .want = "x（这一项在文件里的写法有歧义）", .safe = false},
      {.props = "level-name=caf\\u00e9\n", .want = "caf\xC3\xA9", .safe = true},
      {.props = "level-name=w\\:x\n", .want = "w:x", .safe = false},
      {.props = "motd=x\n", .want = "", .safe = true},
      {.props = nullptr, .want = "", .safe = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props ? c.props : "no file");
    TempDir dir;
    if (c.props) dir.Write("server.properties", c.props);
    auto [name, safe] = CheckLevelName(dir.path());
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(safe, c.safe);
  }
}

}  // namespace
}  // namespace th::inst
