#include "inst/sweep.h"

#include <gtest/gtest.h>

#include "app/paths.h"
#include "inst/backup.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(BackupPartName, OnlyThePartFilesOfBackupsAndTheirZipTemporaries) {
  for (const char* name : {"20240501-213005.zip.part", "20240501-213005-a.zip.part.Ab12Cd",
                           "x.zip.part.000000"}) {
    EXPECT_TRUE(isBackupPartName(name)) << name;
  }
  for (const char* name : {".zip.part", "a.zip", "a.zip.partial", "a.zip.part.Ab12C",
                           "a.zip.part.Ab12Cde", "a.zip.part.Ab-2Cd", "a.part"}) {
    EXPECT_FALSE(isBackupPartName(name)) << name;
  }
}

// What 200 kills during writes left behind goes at the next start; nothing else does.
TEST(SweepServerTemps, ManagerLoadClearsOnlyTheProgramsOwnLeftovers) {
  TempDir root;
  ASSERT_TRUE(app::InitAt(root.path().string()).ok());
  fs::path dir = root.Write("servers/a/instance.json",
                            R"({"name":"alpha","core":"paper","mc":"1.20.4","xmxMb":2048,)"
                            R"("xmsMb":1024,"launchTarget":"jar:server.jar"})")
                     .parent_path();
  const std::vector<std::string> gone = {
      "servers/a/instance.json.tmp-0123456789abcdef",
      "servers/a/server.properties.tmp-ff",
      "servers/a/server.properties.tmp",
      "servers/a/whitelist.json.tmp-00000000000000aa",
      "servers/a/run.bat.tmp-1",
      "servers/a/run.sh.tmp-00000000000000b2",
      "servers/a/eula.txt.tmp-3c",
      "backups/alpha/20240501-213005.zip.part",
      "backups/alpha/20240501-213005.zip.part.Ab12Cd",
      "config.json.tmp-abcdef0123456789",
      "secrets.json.tmp-12",
  };
  const std::vector<std::string> kept = {
      "servers/a/notes.txt.tmp-0123456789abcdef",  // not a file this program writes
      "servers/a/server.properties.tmp-xyz",        // not one of its temporary names
      "servers/a/world.zip.part",                   // not in a backup folder
      "servers/a/config/mod.toml.tmp-0123456789abcdef",
      "backups/alpha/20240501-213005.zip",
      "backups/alpha/mine.zip.partial",
      "servers/a/.tarnhold/restore-aa11bb/old/world/level.dat",  // a cut restore's old world
      "servers/a/world/level.dat",  // the world the server has again: the old one stays
      "other.json.tmp-0123456789abcdef",
  };
  for (const auto& rel : gone) root.Write(rel, "x");
  for (const auto& rel : kept) root.Write(rel, "x");
  root.Write("servers/a/.tarnhold/restore-cc22dd/new/world/level.dat", "x");
  fs::create_directories(root / "servers/a/.tarnhold/restore-ee33ff");

  ASSERT_TRUE(app::InitAt(root.path().string()).ok());  // a start: the data root first
  auto m = NewManager(ManagerOptions{.opener = "true"});
  ASSERT_TRUE(m->Get("alpha").ok());

  for (const auto& rel : gone) EXPECT_FALSE(fs::exists(root / rel)) << rel;
  for (const auto& rel : kept) EXPECT_TRUE(fs::exists(root / rel)) << rel;
  EXPECT_FALSE(fs::exists(dir / ".tarnhold/restore-cc22dd"));
  EXPECT_FALSE(fs::exists(dir / ".tarnhold/restore-ee33ff"));
  EXPECT_TRUE(fs::exists(dir / "instance.json"));
}

// Start-up lists the backups roots once; a server's backup folders to sweep are those
// that exist, in root order.
TEST(BackupFolders, OfListsTheExistingFoldersOfAServer) {
  TempDir root;
  ASSERT_TRUE(app::InitAt(root.path().string()).ok());
  root.Write("backups/alpha/20240501-213005.zip.part", "x");
  root.Write("backups/beta.zip", "x");
  const BackupFolders folders = listBackupFolders();
  EXPECT_EQ(folders.Of("alpha"),
            std::vector<std::string>{(fs::path(app::BackupsRoot()) / "alpha").string()});
  EXPECT_TRUE(folders.Of("gamma").empty());
  EXPECT_TRUE(folders.Of("alph").empty());
}

}  // namespace
}  // namespace th::inst
