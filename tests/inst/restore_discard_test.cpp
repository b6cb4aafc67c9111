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
  EXPECT_FALSE(fs::exists(discarded));
  EXPECT_FALSE(fs::exists(Dir() / "world_nether"));
  EXPECT_EQ(testing::Tree(Dir() / "world"),
            (std::map<std::string, std::string>{{"level.dat", "first"}}));
  EXPECT_TRUE(m_->Get("S").value()->Console->Lines().empty());  // nothing was put back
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
  EXPECT_FALSE(fs::exists(Dir() / ".tarnhold/discard-aa11bb"));
  EXPECT_FALSE(fs::exists(root_ / "disk/.world.tarnhold-discard-cc22dd"));
  for (const auto& f : kept) EXPECT_EQ(root_.Read(f), "mine") << f;
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "restored");
  EXPECT_EQ(root_.Read("servers/s/world_nether/DIM-1/n.dat"), "nether");
}

}  // namespace
}  // namespace th::inst
