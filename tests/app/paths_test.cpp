/*
 * Tests DataRootFor, which picks the data root from the executable, temp and working folders, and
 * InitAt, which sets the path getters and makes the four data subfolders in order, stopping at the
 * first folder it cannot make.
 */
#include "app/paths.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "util/files.h"

namespace th::app {
namespace {

TEST(DataRoot, FolderOfTheExecutableUnlessItIsATemporaryBuild) {
  struct Case {
    std::string exe_dir, temp_dir, work_dir, want;
  };
  // An executable under the temp folder or under a build cache uses the working folder; with no
  // working folder it keeps its own.
  for (const Case& c : {
           Case{.exe_dir = "/opt/tarnhold",
          .temp_dir = "/tmp",
          .work_dir = "/home/u",
          .want = "/opt/tarnhold"},
           Case{.exe_dir = "/tmp/th-123",
           .temp_dir = "/tmp",
           .work_dir = "/home/u/srv",
           .want = "/home/u/srv"},
           Case{.exe_dir = "/home/u/.cache/go-build/ab/exe",
           .temp_dir = "/tmp",
           .work_dir = "/home/u/srv",
           .want = "/home/u/srv"},
           Case{
               .exe_dir = "/tmp/th-123", .temp_dir = "/tmp", .work_dir = "", .want = "/tmp/th-123"},
           Case{.exe_dir = "/var/tmpx/app",
           .temp_dir = "/var/tmp",
           .work_dir = "/w",
           .want = "/w"},  // a plain text prefix, as on the original platform
       }) {
    SCOPED_TRACE(c.exe_dir);
    // The last case shows a textual prefix test: "/var/tmpx" starts with "/var/tmp", so it counts
    // as temporary.
    EXPECT_EQ(DataRootFor(c.exe_dir, c.temp_dir, c.work_dir), c.want);
  }
}

class PathsTest : public AppTest {};

TEST_F(PathsTest, InitMakesTheFourFoldersAndSetsThePaths) {
  Init();
  EXPECT_EQ(DataDir(), root_);
  EXPECT_EQ(RuntimesDir(), root_ + "/runtimes");
  EXPECT_EQ(CacheDir(), root_ + "/cache");
  EXPECT_EQ(DefaultServersDir(), root_ + "/servers");
  EXPECT_EQ(DefaultBackupsDir(), root_ + "/backups");
  EXPECT_EQ(ConfigPath(), root_ + "/config.json");
  for (const char* name : {"runtimes", "cache", "servers", "backups"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/" + name)) << name;
  }
  // Loading alone writes nothing.
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(PathsTest, FolderThatCannotBeMadeFailsInit) {
  std::filesystem::create_directories(root_);
  // A regular file where the cache folder belongs makes that folder impossible to create.
  ASSERT_TRUE(util::WriteFile(root_ + "/cache", "a file in the way"));
  Status s = InitAt(root_);
  ASSERT_FALSE(s);
  // The error message names the path that could not be made.
  EXPECT_NE(s.error().message().find(root_ + "/cache"), std::string::npos) << s.error().message();
  // runtimes comes before cache and is made; servers comes after and is never reached.
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/runtimes"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/servers"));  // stops at the first failure
}

}  // namespace
}  // namespace th::app
