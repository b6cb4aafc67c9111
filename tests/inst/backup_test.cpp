/*
 * Tests the backup helpers and the Manager's backup commands. The helper tests call sanitizeLabel,
 * backupName, isSystemBackupName, zipDirs and unzipTo directly on a TempDir. The BackupTest cases
 * drive the fixture's Manager `m_` through CreateBackup, ListBackups, DeleteBackup and
 * RestoreBackup, using the fixture's bus, clock and backup folder. DoneLog listens on the bus for
 * "backup.done" so a test can wait for the event published after a backup is written.
 */
#include "inst/backup.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <condition_variable>
#include <thread>

#include "app/config.h"
#include "app/paths.h"
#include "events/bus.h"
#include "fixtures/fakeserver.h"
#include "inst/backup_fixture.h"
#include "inst/fake_run.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "procutil/console.h"
#include "support/eventually.h"
#include "util/clock.h"
#include "util/files.h"

namespace th::inst {
namespace {

using testing::BackupTest;
using testing::MakeZip;
using testing::ReadZip;
using testing::TempDir;
using testing::Tree;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Pure helpers ----

TEST(SanitizeLabel, ReplacesReservedCharactersAndCutsAt20Characters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {.in = "a b/c", .out = "a_b_c"},
      {.in = R"(x\y:z*?"<>|)", .out = "x_y_z______"},
      {.in = "abcdefghijklmnopqrstuvwxy", .out = "abcdefghijklmnopqrst"},
      {.in = "定时", .out = "定时"},
      {.in = "还原前自动还原前自动还原前自动还原前自动还原前",
       .out = "还原前自动还原前自动还原前自动还原前自动"},
      {.in = "", .out = ""},
      {.in = std::string("a\0b", 3), .out = "a_b"},
      {.in = "tab\there\r\n\x7f", .out = "tab_here___"},
      {.in = "c1\xc2\x85x", .out = "c1_x"},
  };
  // Spaces, slashes, backslashes and the other reserved characters each become one '_'. The limit
  // counts characters, not bytes: the 23-character Chinese label keeps 20 characters. Control
  // characters also become '_', including NUL, tab, CR, LF, DEL and the two-byte U+0085, so
  // "c1\xc2\x85x" gives "c1_x" with a single '_' for both bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeLabel(c.in), c.out);
  }
}

TEST(BackupName, FollowsTheSystemPattern) {
  // With no label the name is the stamp and ".zip". A label is sanitized and joined with '-', and
  // a counter above one adds "_n".
  EXPECT_EQ(backupName("20240501-213005", ""), "20240501-213005.zip");
  EXPECT_EQ(backupName("20240501-213005", "a b"), "20240501-213005-a_b.zip");
  EXPECT_EQ(backupName("20240501-213005", "定时", 2), "20240501-213005-定时_2.zip");
  struct Case {
    std::string name;
    bool system;
  } cases[] = {
      {.name = "20240501-213005.zip", .system = true},
      {.name = "20240501-213005-定时.zip", .system = true},
      {.name = "20240501-213005_3.zip", .system = true},
      {.name = "world-old.zip", .system = false},
      {.name = "20240501-213005.ZIP", .system = false},
      {.name = "2024050-213005.zip", .system = false},
      {.name = "x20240501-213005.zip", .system = false},
  };
  // A system name is exactly an 8-digit date, '-', a 6-digit time, then an optional label or
  // counter, then a lowercase ".zip". A leading character, a 7-digit date or ".ZIP" each break the
  // match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSystemBackupName(c.name), c.system);
  }
}

TEST(ZipDirs, WritesNestedFilesLargestFirstDeflatedWithoutTimesFoldersOrSessionLock) {
  TempDir dir;
  dir.Write("world/level.dat", "level");
  // Sizes here are region 100000, a.dat 5, level.dat 5, data.dat 3 and x.dat 1. The expected order
  // at the end follows those sizes, across both world folders.
  dir.Write("world/a.dat", "12345");  // as large as level.dat: folder order between them
  dir.Write("world/session.lock", "lock");
  dir.Write("world/region/r.0.0.mca", std::string(100000, 'r'));
  dir.Write("world/b/deep/x.dat", "x");
  dir.Write("world_the_end/DIM1/data.dat", "end");
  fs::create_directories(dir / "world/empty");
  const fs::path zip = dir / "out.zip";
  // session.lock and the empty folder must produce no entries: the expected list below has exactly
  // five names.
  ASSERT_TRUE(zipDirs(dir.path(), {"world", "world_the_end"}, zip).ok());

  auto entries = ReadZip(zip);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    names.push_back(e.name);
    // Only the region file shrinks; the tiny files are stored.
    EXPECT_EQ(e.method, e.name.ends_with(".mca") ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
    EXPECT_EQ(e.dos_time, 0);     // no time taken from the files:
    EXPECT_EQ(e.dos_date, 0x21);  // the format's first date, 1980-01-01
    EXPECT_EQ(e.extra_len, 0);    // no extended time stamps either
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"world/region/r.0.0.mca", "world/a.dat", "world/level.dat",
                                      "world_the_end/DIM1/data.dat", "world/b/deep/x.dat"}));
  EXPECT_EQ(entries[0].data, std::string(100000, 'r'));
  // The 100000 identical bytes have to be deflated, or the archive could not be under 5000 bytes.
  EXPECT_LT(fs::file_size(zip), 5000u);
}

TEST(UnzipTo, RefusesAnEscapingEntryBeforeWritingAnything) {
  TempDir dir;
  struct Case {
    std::string evil;
    zip_uint8_t host;
  } cases[] = {{"../evil", ZIP_OPSYS_UNIX},
               {"world/../../evil", ZIP_OPSYS_UNIX},
               {"..\\evil", ZIP_OPSYS_DOS},
               {"world\\..\\..\\evil", ZIP_OPSYS_WINDOWS_NTFS}};
  // For DOS and NTFS hosts, '\' counts as a separator, so "..\evil" climbs out just as "../evil"
  // does.
  for (const auto& [evil, host] : cases) {
    SCOPED_TRACE(evil);
    // The escaping entry comes after a valid one. The refusal therefore has to come from checking
    // every entry before extraction, not from stopping midway.
    MakeZip(dir / "b.zip", {{"world/level.dat", "new"}, {evil, "x"}}, host);
    auto r = unzipTo(dir / "b.zip", dir / "dest", {"world"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "备份内含非法路径: " + evil);
    // Not even the destination folder may be created when an entry is refused.
    EXPECT_FALSE(fs::exists(dir / "dest"));
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
}

TEST(UnzipTo, ExtractsOnlyEntriesUnderTheWorlds) {
  TempDir dir;
  MakeZip(dir / "b.zip",
          {{"world/", ""},
           {"world/level.dat", "lvl"},
           {"world\\region\\r.mca", "mca"},
           {"instance.json", "{}"},
           {"world_nether/x", "n"},
           {"worldx/y", "no"},
           {"world", "not a folder"}},
          ZIP_OPSYS_DOS);
  auto r = unzipTo(dir / "b.zip", dir / "dest", {"world", "world_nether", "world_the_end"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Seven entries give 3 written and 3 skipped. The folder entry "world/" is counted in neither.
  EXPECT_EQ(r->written, 3);
  // "worldx/y" is skipped although it starts with "world": a match must cover a whole path
  // element. A plain file named "world" is skipped as well.
  EXPECT_EQ(r->skipped, 3);  // instance.json, worldx/y, world
  EXPECT_EQ(Tree(dir / "dest"), (std::map<std::string, std::string>{{"world/level.dat", "lvl"},
                                                                    {"world/region/r.mca", "mca"},
                                                                    {"world_nether/x", "n"}}));
}

// ---- The Manager's backups ----

// Collects "backup.done" events of a bus as "instance/file". The state is shared with
// the bus handler, which may run after the log is gone.
class DoneLog {
 public:
  explicit DoneLog(events::Bus& bus) {
    // The handler holds its own copy of the shared_ptr, so the State outlives this DoneLog for as
    // long as the bus keeps the handler.
    bus.Subscribe([state = state_](const events::Event& e) {
      if (e.type != "backup.done") return;
      std::lock_guard lock(state->mu);
      state->files.push_back(e.Data().value("instance", "") + "/" + e.Data().value("file", ""));
      state->cv.notify_all();
    });
  }
  std::vector<std::string> Wait(size_t n) const {
    std::unique_lock lock(state_->mu);
    // After 10 s without enough events, it returns what it has, so a missing event fails the
    // comparison instead of hanging the test.
    state_->cv.wait_for(lock, 10s, [&] { return state_->files.size() >= n; });
    return state_->files;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> files;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(BackupTest, CreateZipsTheWorldsAndPublishesDone) {
  World();
  DoneLog done(bus_);
  auto file = m_->CreateBackup("S", "a b");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(*file, Stamp() + "-a_b.zip");
  auto entries = ReadZip(Backups() / *file);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"world/region/r.0.0.mca", "world/level.dat",
                                             "world_nether/DIM-1/n.dat"}));  // largest first
  EXPECT_EQ(done.Wait(1), std::vector<std::string>{"S/" + *file});
  EXPECT_EQ(Files(), std::vector<std::string>{*file});  // no ".part" left behind
  // Exactly one entry in the folder: no temporary file, lock or other side file remains after the
  // write.
  EXPECT_EQ(std::distance(fs::directory_iterator(Backups()), fs::directory_iterator()), 1);
}

TEST_F(BackupTest, AWriteFailingMidwayLeavesNeitherAZipNorAnythingBesideIt) {
  World();
  root_.Write("servers/s/world/region/r.1.0.mca", testing::RandomBytes(1 << 20, 3));
  fs::create_directories(Backups());
  {
    // While the limit object lives, writes past 256 KiB fail. The added 1 MiB region file pushes
    // the archive past that.
    testing::FileSizeLimit limit(256 << 10);
    auto r = m_->CreateBackup("S", "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("压缩备份失败: 写入 ")) << r.error().message();
  }
  EXPECT_TRUE(fs::is_empty(Backups()));
  // Nothing stands in the way of the next one.
  auto file = m_->CreateBackup("S", "");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(ReadZip(Backups() / *file).size(), 4u);
  EXPECT_EQ(Files(), std::vector<std::string>{*file});
}

TEST_F(BackupTest, SameSecondBackupsGetDistinctNamesNewestFirst) {
  World();
  auto a = m_->CreateBackup("S", "");
  auto b = m_->CreateBackup("S", "");
  auto c = m_->CreateBackup("S", "");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, Stamp() + ".zip");
  // Backups within one second of the stamp get counters 2 and 3 instead of overwriting, and
  // Files() lists the higher counter first.
  EXPECT_EQ(*b, Stamp() + "_2.zip");
  EXPECT_EQ(*c, Stamp() + "_3.zip");
  EXPECT_EQ(Files(), (std::vector<std::string>{*c, *b, *a}));
}

TEST_F(BackupTest, WithoutWorldsTheBackupFails) {
  auto r = m_->CreateBackup("S", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "还没有世界存档。服务器可能还没启动过。");
  EXPECT_EQ(m_->CreateBackup("Nope", "").error().message(), "服务器「Nope」不存在");
}

TEST_F(BackupTest, PruneKeepsTheNewestSystemBackupsAndNeverAForeignZip) {
  World();
  KeepCount(3);
  // The sort puts the four old stamps oldest first. Names with and without labels count alike
  // towards the three kept.
  for (const char* name : {"20200101-000001.zip", "20200101-000002-定时.zip", "20200101-000003.zip",
                           "20200101-000004.zip", "world-old.zip"}) {
    MakeZip(Backups() / name, {{"world/level.dat", name}});
  }
  auto made = m_->CreateBackup("S", "");
  ASSERT_TRUE(made.ok());
  // After the new backup, only the three newest system backups remain. The two oldest, including
  // the labelled one, are pruned, while world-old.zip is never counted or removed.
  EXPECT_EQ(Files(), (std::vector<std::string>{"world-old.zip", *made, "20200101-000004.zip",
                                               "20200101-000003.zip"}));
}

TEST_F(BackupTest, ListsEveryRootNewestFirstAndDeletesEveryCopy) {
  // The configured folder first, then the default one (remembered when it changed).
  const fs::path other = root_ / "elsewhere";
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
                c.backupsDir = other.string();
                return Ok();
              }).ok());
  MakeZip(other / "S/20240102-000000.zip", {{"world/a", "configured"}});
  MakeZip(Backups() / "20240103-000000.zip", {{"world/a", "default"}});
  MakeZip(Backups() / "20240102-000000.zip", {{"world/a", "default copy, larger"}});
  root_.Write("backups/S/notes.txt", "x");
  fs::create_directories(Backups() / "folder.zip");

  auto list = m_->ListBackups("S");
  ASSERT_TRUE(list.ok());
  // The same name in both folders is listed once. notes.txt is not a backup name, and the folder
  // named folder.zip is not a file, so both are ignored.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].file, "20240103-000000.zip");
  EXPECT_EQ((*list)[1].file, "20240102-000000.zip");
  // The size shown for the name in both folders is that of the copy in the configured folder.
  EXPECT_DOUBLE_EQ((*list)[1].sizeMb, fs::file_size(other / "S/20240102-000000.zip") / 1048576.0);
  EXPECT_EQ((*list)[1].time.size(), 19u);
  // The JSON form starts with "file" and then "sizeMb", in that order.
  EXPECT_EQ(util::Dump(ToJson((*list)[1])).find(R"({"file":"20240102-000000.zip","sizeMb":)"), 0u);

  ASSERT_TRUE(m_->DeleteBackup("S", "20240102-000000.zip").ok());
  EXPECT_FALSE(fs::exists(other / "S/20240102-000000.zip"));
  EXPECT_FALSE(fs::exists(Backups() / "20240102-000000.zip"));
  EXPECT_EQ(Files(), std::vector<std::string>{"20240103-000000.zip"});

  struct Case {
    std::string file, error;
  } cases[] = {
      {.file = "notes.txt", .error = "非法备份文件名"},
      {.file = "20240102-000000.zip", .error = "备份文件不存在: 20240102-000000.zip"},
      {.file = "../../x.zip", .error = "备份文件不存在: ../../x.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Status st = m_->DeleteBackup("S", c.file);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
  // Only the last path element counts: "../x.zip" names the backup "x.zip".
  ASSERT_TRUE(m_->DeleteBackup("S", "../20240103-000000.zip").ok());
  EXPECT_TRUE(Files().empty());
}

TEST_F(BackupTest, RestoreRoundTripsByteForByteAfterASafetyBackup) {
  World();
  auto made = m_->CreateBackup("S", "");
  ASSERT_TRUE(made.ok());
  const auto before = Tree(Dir() / "world");
  root_.Write("servers/s/world/level.dat", "level-2");
  root_.Write("servers/s/world/new.dat", "added later");
  fs::remove(Dir() / "world/region/r.0.0.mca");
  root_.Write("servers/s/world_the_end/e.dat", "end");
  root_.Write("servers/s/server.properties", "motd=kept\n");
  // The clock moves on so the safety backup's stamp differs from that of `made`.
  clock_.Advance(1s);

  ASSERT_TRUE(m_->RestoreBackup("S", *made).ok());
  EXPECT_EQ(Tree(Dir() / "world"), before);
  EXPECT_EQ(Tree(Dir() / "world_nether"),
            (std::map<std::string, std::string>{{"DIM-1/n.dat", "nether"}}));
  // A restore replaces the world folders as a whole: one the backup lacks is removed, not kept
  // from before.
  EXPECT_FALSE(fs::exists(Dir() / "world_the_end"));  // not in the backup
  // Files outside the world folders, such as server.properties, are left alone.
  EXPECT_EQ(root_.Read("servers/s/server.properties"), "motd=kept\n");
  EXPECT_EQ(m_->Get("S").value()->Console->Lines().back(), "[Tarnhold] 世界已还原至备份 " + *made);

  // The safety backup holds the world as it was just before.
  const std::string safety = Stamp() + "-还原前自动.zip";
  EXPECT_EQ(Files(), (std::vector<std::string>{safety, *made}));
  std::map<std::string, std::string> saved;
  for (const auto& e : ReadZip(Backups() / safety)) saved[e.name] = e.data;
  EXPECT_EQ(saved["world/level.dat"], "level-2");
  EXPECT_EQ(saved["world/new.dat"], "added later");
  EXPECT_EQ(saved["world_the_end/e.dat"], "end");
  // The restore keeps the old world folders and the safety backup only until the new ones are in
  // place.
  ASSERT_TRUE(OldWorldsRemoved());
  // No staging folder is left beside the world.
  EXPECT_TRUE(!fs::exists(Dir() / ".tarnhold") || fs::is_empty(Dir() / ".tarnhold"));
}

TEST_F(BackupTest, SafetyBackupNeverPrunesTheBackupBeingRestored) {
  World();
  // With a keep count of one, the safety backup's pruning removes the newer 20210101 backup but
  // keeps the one being restored.
  KeepCount(1);
  MakeZip(Backups() / "20200101-000000.zip", {{"world/level.dat", "old"}});
  MakeZip(Backups() / "20210101-000000.zip", {{"world/level.dat", "newer"}});
  ASSERT_TRUE(m_->RestoreBackup("S", "20200101-000000.zip").ok());
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "old");
  // world_nether existed before but is not in this backup, so the restore removes it.
  EXPECT_FALSE(fs::exists(Dir() / "world_nether"));
  EXPECT_EQ(Files(),
            (std::vector<std::string>{Stamp() + "-还原前自动.zip", "20200101-000000.zip"}));
}

TEST_F(BackupTest, RestoreRefusesAnEscapingZipAndLeavesTheWorld) {
  World();
  const auto before = Tree(Dir());
  MakeZip(Backups() / "20240101-000000.zip",
          {{"world/level.dat", "evil world"}, {"../evil", "x"}, {"instance.json", "{}"}});
  auto st = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "解压备份失败: 备份内含非法路径: ../evil");
  // The refused restore leaves every file of the server folder as it was. Files() shows that no
  // safety backup is made either.
  EXPECT_EQ(Tree(Dir()), before);
  EXPECT_FALSE(fs::exists(root_ / "servers/evil"));
  EXPECT_EQ(Files(), std::vector<std::string>{"20240101-000000.zip"});
}

TEST_F(BackupTest, RestoreSkipsControlFilesAndRefusesAZipWithoutTheWorld) {
  World();
  const std::string settings = root_.Read("servers/s/instance.json");
  MakeZip(Backups() / "20240101-000000.zip",
          {{"instance.json", R"({"name":"Other"})"}, {"world/level.dat", "restored"}});
  auto skipped = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  // The returned count is the entries skipped: here instance.json, which leaves the server's own
  // settings in place.
  EXPECT_EQ(*skipped, 1);
  EXPECT_EQ(root_.Read("servers/s/instance.json"), settings);
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "restored");

  MakeZip(Backups() / "20240102-000000.zip", {{"otherworld/level.dat", "x"}});
  auto st = m_->RestoreBackup("S", "20240102-000000.zip");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "备份 20240102-000000.zip "
            "里没有这台服务器的世界存档（world、world_nether、world_the_end），已中止还原");
  // A zip with none of the three world folders is refused before the current world is touched.
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "restored");
}

TEST_F(BackupTest, RestoreIntoAFolderWithoutWorldsExtractsDirectly) {
  MakeZip(Backups() / "20240101-000000.zip", {{"world/level.dat", "fresh"}});
  ASSERT_TRUE(m_->RestoreBackup("S", "20240101-000000.zip").ok());
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "fresh");
  // With no world to lose, the restore writes no safety backup.
  EXPECT_EQ(Files(), std::vector<std::string>{"20240101-000000.zip"});  // no safety backup
}

TEST_F(BackupTest, RestoreRefusesAServerThatIsNotStopped) {
  World();
  MakeZip(Backups() / "20240101-000000.zip", {{"world/level.dat", "x"}});
  auto in = m_->Get("S").value();
  for (const char* state : {"starting", "running", "stopping"}) {
    SCOPED_TRACE(state);
    {
      // state is changed under procMu, the lock that guards the process state.
      std::lock_guard lock(in->procMu);
      in->state = state;
    }
    auto st = m_->RestoreBackup("S", "20240101-000000.zip");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "请先停止服务器再还原备份");
  }
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "level-1");
  {
    std::lock_guard lock(in->procMu);
    in->state = "stopped";
  }
  // While another restore (or a delete) holds the server, a start is refused.
  ASSERT_TRUE(m_->tryMarkBusy("S", "busy"));
  EXPECT_EQ(m_->RestoreBackup("S", "20240101-000000.zip").error().message(),
            "这台服务器正忙，请稍后再试");
  m_->unmarkBusy("S");
}

}  // namespace
}  // namespace th::inst
