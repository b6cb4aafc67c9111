// The old world that a restore swaps out is removed after the restore has answered: the
// answer does not wait for a slow disk, what runs meanwhile never meets the old world,
// and a removal cut short by the program's end is finished by the next start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "app/paths.h"
#include "events/bus.h"
#include "fixtures/fakeserver.h"
#include "inst/backup_fixture.h"
#include "inst/fake_run.h"
#include "inst/restore_staging.h"
#include "inst/temp_dir.h"
#include "procutil/console.h"
#include "support/eventually.h"

namespace th::inst {
namespace {

using testing::BackupTest;
using testing::MakeZip;
using testing::ReadZip;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A remover that holds every removal until the test lets it go (or the manager goes
// away), then removes as the program does.
class HeldRemover {
 public:
  std::function<void(const fs::path&, std::stop_token)> Fn() {
    return [this](const fs::path& path, std::stop_token stop) {
      {
        std::unique_lock lock(mu_);
        held_.push_back(path);
        cv_.notify_all();
        cv_.wait(lock, stop, [&] { return released_; });
      }
      removeDiscarded(path, stop);
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    };
  }
  // The folders handed to the remover once it holds `n` of them.
  std::vector<fs::path> WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return held_.size() >= n; }));
    return held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return ended_ >= n; });
  }
  int Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<fs::path> held_;
  bool released_ = false;
  int ended_ = 0;
};

// The folders in the server's own staging place.
std::vector<std::string> Staged(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir / ".tarnhold", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RestoreDiscardTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    m_ = NewManager(
        ManagerOptions{.clock = &clock_, .bus = &bus_, .remove_discarded = remover_.Fn()});
    World();
    MakeZip(Backups() / "20240101-000000.zip", {{"world/level.dat", "first"}});
    MakeZip(Backups() / "20240102-000000.zip", {{"world/level.dat", "second"}});
  }
  // The manager's threads use the remover.
  void TearDown() override { m_.reset(); }

  HeldRemover remover_;
};

TEST_F(RestoreDiscardTest, TheAnswerComesWhileTheOldWorldIsStillBeingRemoved) {
  auto first = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Answered; the old world waits for its removal, marked so that nothing puts it back.
  const auto held = remover_.WaitHeld(1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].parent_path(), Dir() / ".tarnhold");
  EXPECT_TRUE(held[0].filename().string().starts_with("discard-"));
  EXPECT_EQ(util::ReadFile(held[0] / "old/world/level.dat").value(), "level-1");
  EXPECT_EQ(util::ReadFile(held[0] / "old/world_nether/DIM-1/n.dat").value(), "nether");
  EXPECT_EQ(testing::Tree(Dir() / "world"),
            (std::map<std::string, std::string>{{"level.dat", "first"}}));
  EXPECT_FALSE(fs::exists(Dir() / "world_nether"));

  // Meanwhile the server is backed up and restored again as always; neither meets the
  // old world.
  clock_.Advance(1s);
  auto made = m_->CreateBackup("S", "");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const auto entries = ReadZip(Backups() / *made);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "world/level.dat");
  EXPECT_EQ(entries[0].data, "first");
  clock_.Advance(1s);
  auto second = m_->RestoreBackup("S", "20240102-000000.zip");
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(remover_.WaitHeld(2).size(), 2u);

  remover_.Release();
  ASSERT_TRUE(remover_.WaitEnded(2));
  EXPECT_EQ(Staged(Dir()), std::vector<std::string>{});
  EXPECT_EQ(testing::Tree(Dir() / "world"),
            (std::map<std::string, std::string>{{"level.dat", "second"}}));
  EXPECT_EQ(m_->Get("S").value()->Console->Lines().back(),
            "[Tarnhold] 世界已还原至备份 20240102-000000.zip");
}

// The program ends while it removes the old world: it stops, and the next start removes
// the rest; the old world's folders never come back beside the restored one.
TEST_F(RestoreDiscardTest, ARemovalCutShortIsFinishedByTheNextStart) {
  auto restored = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  const fs::path discarded = remover_.WaitHeld(1).at(0);

  m_.reset();  // stops the held removal, which then leaves everything
  EXPECT_EQ(util::ReadFile(discarded / "old/world_nether/DIM-1/n.dat").value(), "nether");

  m_ = NewManager(ManagerOptions{.clock = &clock_, .bus = &bus_});
  EXPECT_TRUE(OldWorldsRemoved());  // after loading
  EXPECT_FALSE(fs::exists(discarded));
  EXPECT_FALSE(fs::exists(Dir() / "world_nether"));
  EXPECT_EQ(testing::Tree(Dir() / "world"),
            (std::map<std::string, std::string>{{"level.dat", "first"}}));
  EXPECT_TRUE(m_->Get("S").value()->Console->Lines().empty());  // nothing was put back
}

// Deleting the server with its files while its old worlds are still being removed: the
// deletion stops the removals and removes what they had left itself, also the old world
// of a linked world folder beside its target, which nothing would find again.
TEST_F(RestoreDiscardTest, DeletingTheServerTakesOverTheRemovalOfItsOldWorlds) {
  fs::remove_all(Dir() / "world");
  root_.Write("disk/world/level.dat", "level-1");
  fs::create_directory_symlink(root_ / "disk/world", Dir() / "world");
  auto restored = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  // The first old world is being removed, the second waits for its turn.
  ASSERT_EQ(remover_.WaitHeld(1).size(), 1u);
  std::vector<fs::path> beside;
  for (const auto& e : fs::directory_iterator(root_ / "disk")) {
    if (e.path().filename().string().starts_with(".world.tarnhold-discard-")) {
      beside.push_back(e.path());
    }
  }
  ASSERT_EQ(beside.size(), 1u);

  auto deleted = m_->Delete("S", true);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  // The held removal was stopped before the folder went, the waiting one never began.
  EXPECT_EQ(remover_.Ended(), 1);
  EXPECT_EQ(remover_.WaitHeld(1).size(), 1u);
  EXPECT_FALSE(fs::exists(Dir()));
  EXPECT_FALSE(fs::exists(beside[0]));
  EXPECT_FALSE(m_->Get("S").ok());
  // The link's target is the restored world, which is no old world: it stays.
  EXPECT_EQ(root_.Read("disk/world/level.dat"), "first");
}

// A program killed during restores left a world moved aside, a backup half extracted and
// an old world half removed. The next start puts the world back before the server is
// listed and removes the rest after loading: the server is whole and can be backed up and
// restored while that goes on.
TEST_F(RestoreDiscardTest, TheNextStartRemovesWhatKilledRestoresLeftAfterLoading) {
  m_.reset();
  fs::remove_all(Dir() / "world_nether");
  root_.Write("servers/s/.tarnhold/restore-aa11bb/old/world_nether/DIM-1/n.dat", "nether");
  root_.Write("servers/s/.tarnhold/restore-aa11bb/new/world/level.dat", "backup");
  root_.Write("servers/s/.tarnhold/restore-cc22dd/new/world/level.dat", "half");
  root_.Write("servers/s/.tarnhold/discard-ee33ff/old/world/level.dat", "older");
  const auto world = testing::Tree(Dir() / "world");

  m_ =
      NewManager(ManagerOptions{.clock = &clock_, .bus = &bus_, .remove_discarded = remover_.Fn()});
  ASSERT_EQ(remover_.WaitHeld(1).size(), 1u);
  EXPECT_EQ(Staged(Dir()),
            (std::vector<std::string>{"discard-aa11bb", "discard-cc22dd", "discard-ee33ff"}));
  EXPECT_EQ(testing::Tree(Dir() / "world"), world);
  EXPECT_EQ(root_.Read("servers/s/world_nether/DIM-1/n.dat"), "nether");
  EXPECT_EQ(
      m_->Get("S").value()->Console->Lines(),
      std::vector<std::string>{"[Tarnhold] 上次还原备份没有完成（程序被中断），已把原来的世界 "
                               "world_nether 放回服务器文件夹"});

  clock_.Advance(1s);
  auto made = m_->CreateBackup("S", "");
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::vector<std::string> names;
  for (const auto& e : ReadZip(Backups() / *made)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"world/level.dat", "world/region/r.0.0.mca",
                                             "world_nether/DIM-1/n.dat"}));
  clock_.Advance(1s);
  auto restored = m_->RestoreBackup("S", "20240102-000000.zip");
  ASSERT_TRUE(restored.ok()) << restored.error().message();

  remover_.Release();
  ASSERT_TRUE(remover_.WaitEnded(4));
  EXPECT_EQ(Staged(Dir()), std::vector<std::string>{});
  EXPECT_EQ(testing::Tree(Dir() / "world"),
            (std::map<std::string, std::string>{{"level.dat", "second"}}));
}

// A server started while the old world is still being removed plays the restored world,
// which the removal never touches.
TEST(RestoreDiscardRun, AServerStartsOnTheRestoredWorldWhileTheOldOneIsRemoved) {
  testing::TempDir root;
  ASSERT_TRUE(app::InitAt(root.path().string()).ok());
  testing::FakeServerFolder(root / "s", "old");
  MakeZip(root / "backups/s/20240101-000000.zip", {{"world/level.dat", "restored"}});
  HeldRemover remover;
  events::Bus bus;
  Manager m{ManagerOptions{
      .bus = &bus, .stop_limit = 2s, .state_poll = 20ms, .remove_discarded = remover.Fn()}};
  auto in = std::make_shared<Instance>(testing::FakeServerSettings("s"), (root / "s").string());
  ASSERT_TRUE(m.Add(in).ok());
  auto restored = m.RestoreBackup("s", "20240101-000000.zip");
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  ASSERT_EQ(remover.WaitHeld(1).size(), 1u);

  ASSERT_TRUE(m.Start("s").ok());
  ASSERT_TRUE(testsupport::Eventually([&] { return in->Status() == "running"; }));
  remover.Release();
  ASSERT_TRUE(remover.WaitEnded(1));
  EXPECT_EQ(in->Status(), "running");
  EXPECT_EQ(root.Read("s/world/level.dat"), "restored");
  EXPECT_TRUE(fs::exists(root / "s/world/session.lock"));  // the server's, in the new world
  EXPECT_EQ(Staged(root / "s"), std::vector<std::string>{});
  ASSERT_TRUE(m.Stop("s").ok());
  EXPECT_TRUE(testsupport::Eventually([&] { return in->Status() == "stopped"; }));
}

// The program starts over the leftovers of a killed restore and serves at once: the
// server starts while they are still being removed.
TEST(RestoreDiscardRun, AServerStartsWhileWhatAKilledRestoreLeftIsRemoved) {
  testing::TempDir root;
  ASSERT_TRUE(app::InitAt(root.path().string()).ok());
  const fs::path dir = root / "servers/s";
  testing::FakeServerFolder(dir, "level");
  ASSERT_TRUE(saveSettings(testing::FakeServerSettings("s"), dir).ok());
  root.Write("servers/s/.tarnhold/discard-aa11bb/old/world/level.dat", "old");
  root.Write("servers/s/.tarnhold/restore-bb22cc/new/world/level.dat", "half");
  HeldRemover remover;
  events::Bus bus;
  auto m = NewManager(ManagerOptions{
      .bus = &bus, .stop_limit = 2s, .state_poll = 20ms, .remove_discarded = remover.Fn()});
  ASSERT_EQ(remover.WaitHeld(1).size(), 1u);

  auto in = m->Get("s").value();
  ASSERT_TRUE(m->Start("s").ok());
  ASSERT_TRUE(testsupport::Eventually([&] { return in->Status() == "running"; }));
  EXPECT_EQ(Staged(dir), (std::vector<std::string>{"discard-aa11bb", "discard-bb22cc"}));
  remover.Release();
  ASSERT_TRUE(remover.WaitEnded(2));
  EXPECT_EQ(Staged(dir), std::vector<std::string>{});
  EXPECT_EQ(root.Read("servers/s/world/level.dat"), "level");
  ASSERT_TRUE(m->Stop("s").ok());
  EXPECT_TRUE(testsupport::Eventually([&] { return in->Status() == "stopped"; }));
}

// What a kill leaves, as the start-up sweep finds it: half-removed old worlds in the
// server's staging place and beside the target of a linked world folder.
TEST_F(BackupTest, TheStartUpSweepRemovesTheDiscardedOldWorlds) {
  root_.Write("disk/world/level.dat", "restored");
  fs::create_directory_symlink(root_ / "disk/world", Dir() / "world");
  root_.Write("servers/s/world_nether/DIM-1/n.dat", "nether");
  const std::vector<std::string> discarded = {
      "servers/s/.tarnhold/discard-aa11bb/old/world_nether/DIM-1/n.dat",
      "disk/.world.tarnhold-discard-cc22dd/old/region/r.0.0.mca",
  };
  const std::vector<std::string> kept = {
      "disk/.world.tarnhold-keep/x",  // not a name of the program's
      "disk/other/level.dat",
  };
  for (const auto& f : discarded) root_.Write(f, "old");
  for (const auto& f : kept) root_.Write(f, "mine");

  m_ = NewManager(ManagerOptions{.clock = &clock_, .bus = &bus_});
  EXPECT_TRUE(OldWorldsRemoved());  // after loading
  EXPECT_FALSE(fs::exists(Dir() / ".tarnhold/discard-aa11bb"));
  EXPECT_FALSE(fs::exists(root_ / "disk/.world.tarnhold-discard-cc22dd"));
  for (const auto& f : kept) EXPECT_EQ(root_.Read(f), "mine") << f;
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "restored");
  EXPECT_EQ(root_.Read("servers/s/world_nether/DIM-1/n.dat"), "nether");
}

}  // namespace
}  // namespace th::inst
