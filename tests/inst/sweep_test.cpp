#include "inst/sweep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "app/paths.h"
#include "inst/backup.h"
#include "inst/backup_fixture.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "util/files.h"
#include "zip/stream.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The temporary that the zip writer makes beside a backup's part file, named by the
// writer's own naming.
std::string WriterTemp(std::string_view part) {
  return util::AtomicTempPath(fs::path("/backups") / std::string(part)).filename().string();
}

TEST(BackupPartName, OnlyThePartFilesOfBackupsAndTheirZipTemporaries) {
  for (const std::string& name :
       {std::string("20240501-213005.zip.part"), std::string("20240501-213005-a.zip.part.Ab12Cd"),
        std::string("x.zip.part.000000"), WriterTemp("20240501-213005.zip.part"),
        WriterTemp("20240501-213005-还原前自动_2.zip.part")}) {
    EXPECT_TRUE(isBackupPartName(name)) << name;
  }
  for (const std::string& name :
       {std::string(".zip.part"), std::string("a.zip"), std::string("a.zip.partial"),
        std::string("a.zip.part.Ab12C"), std::string("a.zip.part.Ab12Cde"),
        std::string("a.zip.part.Ab-2Cd"), std::string("a.part"), WriterTemp(".zip.part"),
        WriterTemp("a.zip"), WriterTemp("mine.zip.partial"), std::string("a.zip.part.tmp-xyz")}) {
    EXPECT_FALSE(isBackupPartName(name)) << name;
  }
}

constexpr char kChildFolder[] = "TH_BACKUP_WRITER_CHILD_FOLDER";
constexpr size_t kWrittenBeforeStop = 1 << 20;

// An entry's data that comes in pieces until a MiB is handed out, and then never: the
// writer stops mid-file, as in a backup of a large world when the program is killed.
// Runs only as the child of the test below: reserves a safety backup's part file as a
// backup does and writes its zip until the data stops coming.
TEST(BackupWriterChild, StopsMidFileUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of the sweep test";
  const fs::path part = fs::path(folder) / (backupName("20240501-213005", kSafetyLabel) + ".part");
  ASSERT_TRUE(util::WriteFile(part, "").ok());
  zip::ZipStream z(part);
  ASSERT_TRUE(z.Open().ok());
  // Declared larger than what ever comes, as a world file being read is.
  ASSERT_TRUE(z.Begin("world/region/r.0.0.mca", /*stored=*/true, 2 * kWrittenBeforeStop).ok());
  const std::string piece = testing::RandomBytes(64 << 10, 7);
  for (size_t given = 0; given < kWrittenBeforeStop; given += piece.size()) {
    ASSERT_TRUE(z.Write(piece.data(), piece.size()).ok());
  }
  (void)util::WriteFile(fs::path(folder).parent_path() / "ready", "");
  for (;;) ::pause();
  ADD_FAILURE() << "the writer was to stop mid-file";
}

// A backup writer killed mid-file (kill -9, a crash, a power cut) leaves its part file and
// its temporary, as large as what it had written; the next start takes both away.
TEST(SweepServerTemps, ABackupWriterKilledMidFileLeavesNothingAfterTheNextStart) {
  TempDir root;
  ASSERT_TRUE(app::InitAt(root.path().string()).ok());
  root.Write("servers/a/instance.json", R"({"name":"alpha","core":"paper","mc":"1.20.4"})");
  const fs::path folder = root.Write("backups/alpha/20240101-000000.zip", "kept").parent_path();

  const pid_t child =
      testsupport::SpawnChildTest("BackupWriterChild.StopsMidFileUntilKilled",
                                  {std::string(kChildFolder) + "=" + folder.string()});
  ASSERT_GT(child, 0);
  int status = 0;
  const bool stopped = testsupport::KillChildOnceReady(
      child, [&] { return fs::exists(root / "backups/ready"); }, &status);
  ASSERT_TRUE(stopped) << "child ended with status " << status;

  // What the kill left: the part file and the writer's temporary, well filled.
  std::map<std::string, uintmax_t> left;
  for (const auto& e : fs::directory_iterator(folder))
    left[e.path().filename().string()] = e.file_size();
  const std::string part = backupName("20240501-213005", kSafetyLabel) + ".part";
  ASSERT_EQ(left.size(), 3u);
  auto temp = left.upper_bound(part);
  ASSERT_NE(temp, left.end());
  EXPECT_TRUE(temp->first.starts_with(part + std::string(util::kAtomicTempMark))) << temp->first;
  EXPECT_GT(temp->second, kWrittenBeforeStop / 2);

  ASSERT_TRUE(app::InitAt(root.path().string()).ok());  // a new start
  auto m = NewManager(ManagerOptions{.opener = "true"});
  ASSERT_TRUE(m->Get("alpha").ok());
  std::vector<std::string> now;
  for (const auto& e : fs::directory_iterator(folder)) now.push_back(e.path().filename().string());
  EXPECT_EQ(now, std::vector<std::string>{"20240101-000000.zip"});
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
      "servers/a/server.properties.tmp-xyz",       // not one of its temporary names
      "servers/a/world.zip.part",                  // not in a backup folder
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
