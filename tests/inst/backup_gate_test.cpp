// Backups and restores that meet: of one server at once, and of a running server.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/config.h"
#include "app/paths.h"
#include "events/bus.h"
#include "events/event.h"
#include "fixtures/fakeserver.h"
#include "inst/backup.h"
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
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Backups and restores of one server keep out of each other ----

// A clock that, once armed, holds the first thread that asks it for the time until the
// test releases it: a backup asks for its name's time stamp after taking its place.
class HoldingClock : public util::Clock {
 public:
  util::SysTime Now() const override {
    std::unique_lock lock(mu_);
    if (armed_) {
      armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    return std::chrono::system_clock::from_time_t(1714570205);
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
};

class BackupGateTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    m_ = NewManager(ManagerOptions{.clock = &hold_, .bus = &bus_});
    World();
    MakeZip(Backups() / "20240101-000000.zip", {{"world/level.dat", "restored"}});
  }
  void TearDown() override { hold_.Release(); }

  HoldingClock hold_;
};

TEST_F(BackupGateTest, BackupDuringARestoreIsRefused) {
  hold_.Arm();
  Result<int> restored = Error("not run");
  std::thread restore([&] { restored = m_->RestoreBackup("S", "20240101-000000.zip"); });
  // The restore's own safety backup is under way: the world is about to be swapped.
  ASSERT_TRUE(hold_.WaitHeld());
  auto refused = m_->CreateBackup("S", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "这台服务器正在还原备份，等还原完成后再备份");
  hold_.Release();
  restore.join();
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "restored");
  // Only the safety backup was made; afterwards backups go ahead again.
  EXPECT_EQ(Files(),
            (std::vector<std::string>{Stamp() + "-还原前自动.zip", "20240101-000000.zip"}));
  EXPECT_TRUE(m_->CreateBackup("S", "after").ok());
}

TEST_F(BackupGateTest, RestoreDuringABackupIsRefused) {
  hold_.Arm();
  Result<std::string> made = Error("not run");
  std::thread backup([&] { made = m_->CreateBackup("S", ""); });
  ASSERT_TRUE(hold_.WaitHeld());
  auto st = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "这台服务器正在备份，等备份完成后再还原");
  hold_.Release();
  backup.join();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "level-1");
  // The refusal left no mark behind: the restore now runs.
  EXPECT_TRUE(m_->RestoreBackup("S", "20240101-000000.zip").ok());
}

// Backups of one server asked while one is written start in the order they were asked,
// each as soon as the one before it ends: the waits between looks at the server are so
// long that none gets in by looking.
TEST_F(BackupGateTest, WaitingBackupsStartInTheOrderTheyWereAsked) {
  m_ = NewManager(ManagerOptions{.clock = &hold_, .bus = &bus_, .state_poll = 1h});
  auto done = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  bus_.Subscribe([done, mu](const events::Event& e) {
    std::lock_guard lock(*mu);
    if (e.type == events::kBackupDone) done->push_back(e.Data()["file"].get<std::string>());
  });
  const auto console = m_->Get("S").value()->Console;
  const auto waiting = [&] {
    int n = 0;
    for (const auto& line : console->Lines()) {
      n += line == "[Tarnhold] 这台服务器正在备份，等这次备份完成再开始下一个...";
    }
    return n;
  };
  hold_.Arm();
  std::vector<std::thread> backups;
  backups.emplace_back([&] { EXPECT_TRUE(m_->CreateBackup("S", "1").ok()); });
  ASSERT_TRUE(hold_.WaitHeld());
  // Each of the next asks once the one before it waits.
  for (int i = 2; i <= 5; ++i) {
    backups.emplace_back([&, i] { EXPECT_TRUE(m_->CreateBackup("S", std::to_string(i)).ok()); });
    ASSERT_TRUE(testsupport::Eventually([&] { return waiting() == i - 1; }));
  }
  hold_.Release();
  const auto all_done = [&] {
    std::lock_guard lock(*mu);
    return done->size() == 5;
  };
  if (!testsupport::Eventually(all_done)) {
    // A waiter that sleeps until its next look stays asleep till the process ends.
    for (auto& t : backups) t.detach();
    (void)m_.release();
    FAIL() << "the waiting backups did not start when the one before them ended";
  }
  for (auto& t : backups) t.join();
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) want.push_back(Stamp() + "-" + std::to_string(i) + ".zip");
  std::lock_guard lock(*mu);
  EXPECT_EQ(*done, want);
}

TEST_F(BackupGateTest, BackupOfAServerMarkedBusyIsRefused) {
  // A deletion holds the busy mark while it removes the folder.
  ASSERT_TRUE(m_->tryMarkBusy("S", "这台服务器正在删除，不能启动"));
  auto r = m_->CreateBackup("S", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "这台服务器正忙，请稍后再备份");
  EXPECT_EQ(Files(), std::vector<std::string>{"20240101-000000.zip"});
  m_->unmarkBusy("S");
  EXPECT_TRUE(m_->CreateBackup("S", "").ok());
}

// ---- Hot backups of a running fake server ----

using testsupport::Eventually;

class HotBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::InitAt(root_.path().string()).ok());
    testing::FakeServerFolder(root_ / "s", "level");
    in_ = std::make_shared<Instance>(testing::FakeServerSettings("s"), (root_ / "s").string());
    ASSERT_TRUE(m_.Add(in_).ok());
    ASSERT_TRUE(m_.Start("s").ok());
    ASSERT_TRUE(Eventually([&] { return in_->Status() == "running"; }));
  }
  void TearDown() override {
    hold_.Release();
    (void)m_.Stop("s");
    EXPECT_TRUE(Eventually([&] { return in_->Status() == "stopped"; }));
  }

  // Position of the first console line from `from` on that contains `part`, or -1.
  int Find(std::string_view part, int from = 0) const {
    auto lines = in_->Console->Lines();
    for (int i = from; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find(part) != std::string::npos) return i;
    }
    return -1;
  }

  TempDir root_;
  events::Bus bus_;
  HoldingClock hold_;
  Manager m_{ManagerOptions{
      .clock = &hold_, .save_wait = 10s, .bus = &bus_, .stop_limit = 2s, .state_poll = 20ms}};
  std::shared_ptr<Instance> in_;
};

TEST_F(HotBackupTest, PausesSavingForcesASaveAndAlwaysResumes) {
  ASSERT_TRUE(fs::exists(root_ / "s/world/session.lock"));
  auto file = m_.CreateBackup("s", "");
  ASSERT_TRUE(file.ok()) << file.error().message();

  int start = Find("[Tarnhold] 开始热备份：暂停自动保存...");
  ASSERT_GE(start, 0);
  int off = Find("> save-off", start);
  int flush = Find("> save-all flush", off);
  int saved = Find("Saved the game", flush);
  int on = Find("> save-on", saved);
  int done = Find("[Tarnhold] 热备份完成，已恢复自动保存", on);
  EXPECT_TRUE(off > start && flush > off && saved > flush && on > saved && done > on)
      << off << " " << flush << " " << saved << " " << on << " " << done;
  EXPECT_TRUE(Eventually([&] { return Find("Automatic saving is now enabled", on) > 0; }));

  auto entries = ReadZip(root_ / "backups/s" / *file);
  ASSERT_EQ(entries.size(), 1u);  // world/session.lock is left out
  EXPECT_EQ(entries[0].name, "world/level.dat");

  // A backup that fails after saving was paused still resumes it.
  root_.Write("blocked", "a file where the backups folder would go");
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
                c.backupsDir = (root_ / "blocked/deeper").string();
                return Ok();
              }).ok());
  int before = static_cast<int>(in_->Console->Lines().size());
  ASSERT_FALSE(m_.CreateBackup("s", "").ok());
  int on2 = Find("> save-on", Find("> save-all flush", before));
  EXPECT_GT(on2, 0);
  // The console says it failed, never that it was done.
  EXPECT_GT(Find("[Tarnhold] 热备份失败，已恢复自动保存", on2), on2);
  EXPECT_EQ(Find("[Tarnhold] 热备份完成", on2), -1);

  // A running server's world is never replaced.
  EXPECT_EQ(m_.RestoreBackup("s", *file).error().message(), "请先停止服务器再还原备份");
}

TEST_F(HotBackupTest, AStopOrRestartWaitsForTheHotBackupUnderWay) {
  for (const std::string what : {"stop", "restart"}) {
    SCOPED_TRACE(what);
    if (in_->Status() == "stopped") ASSERT_TRUE(m_.Start("s").ok());
    ASSERT_TRUE(Eventually([&] { return in_->Status() == "running"; }));
    const int from = static_cast<int>(in_->Console->Lines().size());
    hold_.Arm();
    Result<std::string> made = Error("not run");
    std::thread backup([&] { made = m_.CreateBackup("s", what); });
    // Saving is paused and the zip is about to be written.
    ASSERT_TRUE(hold_.WaitHeld());
    Status asked = Error("not run");
    std::thread ask([&] { asked = what == "stop" ? m_.Stop("s") : m_.Restart("s"); });
    if (what == "stop") {
      ask.join();
      ASSERT_TRUE(asked.ok()) << asked.error().message();
      EXPECT_EQ(in_->Status(), "stopping");
      EXPECT_GE(Find("[Tarnhold] 正在备份世界，备份完成后再停止服务器...", from), 0);
    }
    hold_.Release();
    backup.join();
    ASSERT_TRUE(made.ok()) << made.error().message();
    if (what == "restart") {
      ask.join();
      ASSERT_TRUE(asked.ok()) << asked.error().message();
    }
    ASSERT_TRUE(Eventually([&] {
      return in_->Status() == (what == "stop" ? "stopped" : "running");
    })) << in_->Status();
    // Saving was switched back on before the server was asked to stop.
    const int on = Find("> save-on", from);
    const int enabled = Find("Automatic saving is now enabled", on);
    const int done = Find("[Tarnhold] 热备份完成，已恢复自动保存", on);
    const int stopping = Find("Stopping the server", from);
    EXPECT_TRUE(on > 0 && enabled > on && done > on && stopping > enabled)
        << on << " " << enabled << " " << done << " " << stopping;
    EXPECT_EQ(ReadZip(root_ / "backups/s" / *made).size(), 1u);
  }
}

// A second hot backup (a scheduled one firing during a manual one, say) waits for the
// first: saving stays paused until the last of them has read the world, and no save is
// forced into a world that is being read.
TEST_F(HotBackupTest, ASecondHotBackupWaitsForTheFirst) {
  const int from = static_cast<int>(in_->Console->Lines().size());
  hold_.Arm();
  Result<std::string> first = Error("not run");
  std::thread a([&] { first = m_.CreateBackup("s", "first"); });
  // The first has paused saving and is about to write its zip.
  ASSERT_TRUE(hold_.WaitHeld());
  std::atomic<bool> second_ended = false;
  Result<std::string> second = Error("not run");
  std::thread b([&] {
    second = m_.CreateBackup("s", "second");
    second_ended = true;
  });
  ASSERT_TRUE(Eventually([&] {
    return second_ended ||
           Find("[Tarnhold] 这台服务器正在备份，等这次备份完成再开始下一个...", from) >= 0;
  }));
  // Nothing switched saving back on or saved the world under the first.
  EXPECT_FALSE(second_ended);
  EXPECT_EQ(Find("> save-on", from), -1);
  EXPECT_EQ(Find("> save-all flush", Find("> save-all flush", from) + 1), -1);
  hold_.Release();
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();

  // One after the other: each pauses saving, saves, and turns saving back on at its end.
  const int on1 = Find("> save-on", from);
  const int done1 = Find("[Tarnhold] 热备份完成，已恢复自动保存", on1);
  const int start2 = Find("[Tarnhold] 开始热备份：暂停自动保存...", done1);
  const int flush2 = Find("> save-all flush", start2);
  const int on2 = Find("> save-on", flush2);
  const int done2 = Find("[Tarnhold] 热备份完成，已恢复自动保存", on2);
  EXPECT_TRUE(on1 > 0 && done1 > on1 && start2 > done1 && flush2 > start2 && on2 > flush2 &&
              done2 > on2)
      << on1 << " " << done1 << " " << start2 << " " << flush2 << " " << on2 << " " << done2;
  EXPECT_EQ(ReadZip(root_ / "backups/s" / *first).size(), 1u);
  EXPECT_EQ(ReadZip(root_ / "backups/s" / *second).size(), 1u);
}

TEST_F(HotBackupTest, AStartIsRefusedWhileTheStoppedServerIsBackedUp) {
  ASSERT_TRUE(m_.Stop("s").ok());
  ASSERT_TRUE(Eventually([&] { return in_->Status() == "stopped"; }));
  hold_.Arm();
  Result<std::string> made = Error("not run");
  std::thread backup([&] { made = m_.CreateBackup("s", ""); });
  ASSERT_TRUE(hold_.WaitHeld());
  Status refused = m_.Start("s");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "这台服务器正在备份，等备份完成后再启动");
  EXPECT_EQ(in_->Status(), "stopped");
  hold_.Release();
  backup.join();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(Find("[Tarnhold] 开始热备份"), -1);  // a stopped server's backup is cold
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Eventually([&] { return in_->Status() == "running"; }));
}

}  // namespace
}  // namespace th::inst
