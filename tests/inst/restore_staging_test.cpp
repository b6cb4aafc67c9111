// A restore killed between its renames leaves the old world in its staging folder: the
// next start puts it back and says so in the server's console.
#include "inst/restore_staging.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <functional>

#include "inst/backup_fixture.h"
#include "procutil/console.h"

namespace th::inst {
namespace {

using testing::BackupTest;
namespace fs = std::filesystem;

void MoveAside(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::rename(from, to);
}

class CutRestoreTest : public BackupTest {
 protected:
  // The program starts again over the server folder as the cut restore left it.
  void Restart() {
    m_.reset();
    m_ = NewManager(ManagerOptions{.clock = &clock_, .bus = &bus_});
    // What the restore left besides the world goes after loading.
    EXPECT_TRUE(OldWorldsRemoved());
  }
  std::vector<std::string> Console() const { return m_->Get("S").value()->Console->Lines(); }
};

TEST_F(CutRestoreTest, TheOldWorldGoesBackWhereTheServerLacksIt) {
  struct Case {
    std::string name;
    // Moves the world as the restore had when it was killed; `staging` is its folder.
    std::function<void(const fs::path& dir, const fs::path& staging)> cut;
    std::vector<std::string> put_back;
    bool staging_stays;
  } cases[] = {
      {.name = "every world folder moved aside",
       .cut =
           [](const fs::path& dir, const fs::path& staging) {
             MoveAside(dir / "world", staging / "old/world");
             MoveAside(dir / "world_nether", staging / "old/world_nether");
           },
       .put_back = {"world", "world_nether"}},
      {.name = "killed while moving the old world aside",
       .cut = [](const fs::path& dir,
                 const fs::path& staging) { MoveAside(dir / "world", staging / "old/world"); },
       .put_back = {"world"}},
      {.name = "killed while moving the new world in",
       .cut =
           [](const fs::path& dir, const fs::path& staging) {
             MoveAside(dir / "world", staging / "old/world");
             MoveAside(dir / "world_nether", staging / "old/world_nether");
             MoveAside(staging / "new/world", dir / "world");
           },
       .put_back = {"world_nether"},
       .staging_stays = true},  // its old "world" is the user's to look at
      {.name = "killed while extracting", .cut = [](const fs::path&, const fs::path&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir() / "world");
    fs::remove_all(Dir() / "world_nether");
    fs::remove_all(Dir() / ".tarnhold");
    World();
    const auto before = testing::Tree(Dir());
    const fs::path staging = restoreStaging(Dir());
    root_.Write(fs::relative(staging / "new/world/level.dat", root_.path()).string(), "backup");
    c.cut(Dir(), staging);

    Restart();
    EXPECT_EQ(fs::exists(staging), c.staging_stays);
    const auto lines = Console();
    if (c.put_back.empty()) {
      EXPECT_EQ(testing::Tree(Dir()), before);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[Tarnhold] 上次还原备份没有完成（程序被中断），已把原来的世界 " +
                         util::Join(c.put_back, "、") + " 放回服务器文件夹"});
    if (!c.staging_stays) {
      EXPECT_EQ(testing::Tree(Dir()), before);
      continue;
    }
    // The new world already in place stays; its old one waits in the staging folder.
    EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "backup");
    EXPECT_EQ(util::ReadFile(staging / "old/world/level.dat").value(), "level-1");
    EXPECT_EQ(root_.Read("servers/s/world_nether/DIM-1/n.dat"), "nether");
  }
}

// A world folder that lies aside (its put-back failed) keeps the server from starting and
// from being backed up until it is back: the game would make an empty world in its place.
TEST_F(CutRestoreTest, AServerWhoseWorldLiesAsideIsNeitherStartedNorBackedUp) {
  World();
  MoveAside(Dir() / "world", Dir() / ".tarnhold/restore-aa11bb/old/world");
  const std::string aside = (Dir() / ".tarnhold/restore-aa11bb/old/world").string();
  for (const std::string action : {"启动", "备份"}) {
    SCOPED_TRACE(action);
    std::string refused = "(none)";
    if (action == "启动") {
      if (Status st = m_->Start("S"); !st) refused = st.error().message();
    } else if (auto made = m_->CreateBackup("S", ""); !made) {
      refused = made.error().message();
    }
    EXPECT_EQ(refused,
              "上次还原备份被打断，原来的世界 world 还在 " + aside +
                  "，没有放回服务器文件夹。放回之前不能" + action +
                  "：重新打开 Tarnhold 时会再把它放回；不要这个旧世界了，就删掉那个文件夹");
  }
  EXPECT_TRUE(Files().empty());

  Restart();  // puts it back
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "level-1");
  EXPECT_TRUE(m_->CreateBackup("S", "").ok());
  const Status started = m_->Start("S");  // this server has no Java: refused for that alone
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message().find("还原"), std::string::npos);
}

// A tmpfs mounted on `at` while in scope: renames between it and the folder around it
// fail as between two disks.
class MountedTmpfs {
 public:
  explicit MountedTmpfs(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    ok_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") == 0;
  }
  ~MountedTmpfs() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  MountedTmpfs(const MountedTmpfs&) = delete;
  MountedTmpfs& operator=(const MountedTmpfs&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path at_;
  bool ok_ = false;
};

// A restore puts the world that lies aside back before anything else: its safety backup
// holds that world, and nothing is left aside for good.
TEST_F(CutRestoreTest, ARestorePutsTheWorldLyingAsideBackFirst) {
  World();
  testing::MakeZip(Backups() / "20240101-000000.zip", {{"world/level.dat", "backup"}});
  const fs::path aside = Dir() / ".tarnhold/restore-aa11bb/old/world";
  MoveAside(Dir() / "world", aside);

  auto restored = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "backup");
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(
      Console(),
      (std::vector<std::string>{
          "[Tarnhold] 上次还原备份没有完成（程序被中断），已把原来的世界 world 放回服务器文件夹",
          "[Tarnhold] 世界已还原至备份 20240101-000000.zip"}));
  const std::string safety = backupName(Stamp(), kSafetyLabel);
  ASSERT_EQ(Files(), (std::vector<std::string>{safety, "20240101-000000.zip"}));
  std::map<std::string, std::string> held;
  for (const auto& e : testing::ReadZip(Backups() / safety)) held[e.name] = e.data;
  EXPECT_EQ(held["world/level.dat"], "level-1");
  EXPECT_EQ(held["world_nether/DIM-1/n.dat"], "nether");
}

// When the world lying aside cannot go back, the restore is refused as the start is, and
// nothing changes.
TEST_F(CutRestoreTest, ARestoreThatCannotPutTheWorldBackIsRefused) {
  World();
  testing::MakeZip(Backups() / "20240101-000000.zip", {{"world/level.dat", "backup"}});
  // The staging folders on another disk: the world cannot be renamed back.
  MountedTmpfs other_disk(Dir() / ".tarnhold");
  if (!other_disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const fs::path aside = Dir() / ".tarnhold/restore-aa11bb/old/world";
  fs::create_directories(aside);
  fs::copy(Dir() / "world", aside, fs::copy_options::recursive);
  // The server holds no world at all: nothing would stop the restore at its safety backup.
  fs::remove_all(Dir() / "world");
  fs::remove_all(Dir() / "world_nether");
  const auto before = testing::Tree(Dir());

  auto restored = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message(),
            "上次还原备份被打断，原来的世界 world 还在 " + aside.string() +
                "，没有放回服务器文件夹。放回之前不能还原："
                "重新打开 Tarnhold 时会再把它放回；不要这个旧世界了，就删掉那个文件夹");
  EXPECT_EQ(testing::Tree(Dir()), before);
  EXPECT_EQ(Files(), std::vector<std::string>{"20240101-000000.zip"});  // no safety backup
}

// A restore that fails on a system call says why in Chinese.
TEST_F(CutRestoreTest, ARestoreFailingOnASystemCallGivesTheReasonInChinese) {
  World();
  testing::MakeZip(Backups() / "20240101-000000.zip", {{"world/level.dat", "backup"}});
  // Extracted on another disk, the new world cannot be moved into place.
  MountedTmpfs other_disk(Dir() / ".tarnhold");
  if (!other_disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const auto before = testing::Tree(Dir());

  auto restored = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_FALSE(restored.ok());
  const std::string message = restored.error().message();
  EXPECT_TRUE(message.starts_with("清理旧世界失败: 移动 " + Dir().string() + "/world")) << message;
  EXPECT_TRUE(message.ends_with(" 失败: 不能在两个磁盘（文件系统）之间直接移动")) << message;
  EXPECT_EQ(testing::Tree(Dir()), before);
}

// A world folder that is a link is swapped beside the folder it leads to.
TEST_F(CutRestoreTest, TheOldTargetOfALinkedWorldGoesBack) {
  root_.Write("disk/world/level.dat", "level-1");
  root_.Write("servers/s/world_nether/DIM-1/n.dat", "nether");
  fs::create_directory_symlink(root_ / "disk/world", Dir() / "world");
  const fs::path target = fs::canonical(root_ / "disk/world");
  const fs::path staging = linkedRestoreStaging(target);
  root_.Write(fs::relative(staging / "new/world/level.dat", root_.path()).string(), "backup");
  MoveAside(target, staging / "old");

  Restart();
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "level-1");
  EXPECT_TRUE(fs::is_symlink(Dir() / "world"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(
      Console(),
      std::vector<std::string>{
          "[Tarnhold] 上次还原备份没有完成（程序被中断），已把原来的世界 world 放回服务器文件夹"});
}

}  // namespace
}  // namespace th::inst
