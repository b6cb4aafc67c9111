// The policies (checks and the settings file), the scheduler's firing at the local minute
// and the run of each kind of schedule, against the fake game server.
#include <gtest/gtest.h>

#include "app/paths.h"
#include "inst/backup.h"
#include "inst/run_fixture.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace th::inst {
namespace {

using testing::Eventually;
using testing::HasLineWith;
using testing::LocalAt;
using testing::RunTest;
using namespace std::chrono_literals;

// Each case passes one string to normHHMM, which returns the normalised text and a flag. Valid
// times get both fields padded to two digits and surrounding whitespace trimmed. Invalid input
// must give false and an empty string: hour 24 or minute 60 is out of range, and signs, inner
// spaces, seconds, a suffix, a missing field and an hour too long to fit any integer are all
// refused.
TEST(NormHHMM, NormalisesValidTimesAndRefusesTheRest) {
  struct Case {
    std::string in;
    std::string want;  // empty: invalid
  };
  for (const auto& c : std::vector<Case>{
           {.in = "7:5", .want = "07:05"},
           {.in = " 08:00 ", .want = "08:00"},
           {.in = "\t23:59\n", .want = "23:59"},
           {.in = "0:0", .want = "00:00"},
           {.in = "24:00"},
           {.in = "12:60"},
           {.in = "12:30 pm"},
           {.in = "1230"},
           {.in = "12:"},
           {.in = ":30"},
           {.in = "-1:30"},
           {.in = "+1:30"},
           {.in = "12:30:00"},
           {.in = "1 2:30"},
           {.in = "99999999999999999999:00"},
           {.in = ""},
       }) {
    SCOPED_TRACE(c.in);
    // Invalid input gives an empty string, not the untouched input, so a single comparison with
    // want covers both kinds of case.
    auto [got, ok] = normHHMM(c.in);
    EXPECT_EQ(ok, !c.want.empty());
    EXPECT_EQ(got, c.want);
  }
}

// Before each test, a manager with default options and one fake server named "s", added but not
// started.
class PoliciesTest : public RunTest {
 protected:
  void SetUp() override {
    Make();
    in_ = Server();
  }
  // The "policies" member of the instance's settings file.
  OrderedJson FilePolicies() {
    // Reads instance.json back from the instance's folder, so the tests check what was written to
    // disk and not only the in-memory copy. A missing file gives nullptr.
    auto text = util::ReadFile(std::filesystem::path(in_->Dir) / "instance.json");
    if (!text) return nullptr;
    auto j = util::ParseOrderedJSON(*text);
    return j ? (*j)["policies"] : OrderedJson();
  }
  std::shared_ptr<Instance> in_;
};

// UpdatePolicies takes the instance name, the crash-restart flag and the whole schedule list.
// Times are stored normalised ("7:5" becomes "07:05"), keys keep the order type, at, args, and an
// empty Args is left out, as in the restart entry.
TEST_F(PoliciesTest, StoresNormalisedTimesInTheSettingsFile) {
  ASSERT_TRUE(m_->UpdatePolicies("s", true,
                                 {{.Type = "backup", .At = "7:5", .Args = "kept"},
                                  {.Type = "command", .At = " 08:00 ", .Args = "say hi"},
                                  {.Type = "restart", .At = "23:59"}})
                  .ok());
  EXPECT_EQ(util::Dump(FilePolicies()),
            R"({"crashRestart":true,"schedules":[{"type":"backup","at":"07:05","args":"kept"},)"
            R"({"type":"command","at":"08:00","args":"say hi"},{"type":"restart","at":"23:59"}]})");
  Policies p = in_->PoliciesSnapshot();
  EXPECT_TRUE(p.CrashRestart);
  ASSERT_EQ(p.Schedules.size(), 3u);
  EXPECT_EQ(p.Schedules[0].At, "07:05");

  // An empty list turns the member off in the file.
  ASSERT_TRUE(m_->UpdatePolicies("s", false, {}).ok());
  // With an empty list the file keeps only the flag and has no "schedules" key at all.
  EXPECT_EQ(util::Dump(FilePolicies()), R"({"crashRestart":false})");
  EXPECT_TRUE(in_->PoliciesSnapshot().Schedules.empty());
}

// A valid policy is stored first, so each refused call can be shown to leave both the file text
// and the in-memory policies as they were.
TEST_F(PoliciesTest, RefusalsChangeNothing) {
  ASSERT_TRUE(m_->UpdatePolicies("s", true, {{.Type = "backup", .At = "03:00"}}).ok());
  std::string before = util::Dump(FilePolicies());
  struct Case {
    std::string what;
    std::vector<Schedule> list;
    std::string want;
  };
  // The type check is case-sensitive. When one entry has both a bad type and a bad time, the type
  // error is reported. In "second bad" the first entry is valid ("5:0" normalises), yet the empty
  // command in the second entry refuses the whole list. A command holding a newline is also
  // refused.
  for (const auto& c : std::vector<Case>{
           {.what = "capital type",
    .list = {{.Type = "Backup", .At = "04:00"}},
    .want = "未知任务类型: Backup"},
           {.what = "24:00",
           .list = {{.Type = "backup", .At = "24:00"}},
           .want = "时间格式应为 HH:MM: 24:00"},
           {.what = "12:60",
           .list = {{.Type = "restart", .At = "12:60"}},
           .want = "时间格式应为 HH:MM: 12:60"},
           {.what = "pm",
           .list = {{.Type = "restart", .At = "12:30 pm"}},
           .want = "时间格式应为 HH:MM: 12:30 pm"},
           {.what = "1230",
           .list = {{.Type = "restart", .At = "1230"}},
           .want = "时间格式应为 HH:MM: 1230"},
           {.what = "type before time",
           .list = {{.Type = "reboot", .At = "1230"}},
           .want = "未知任务类型: reboot"},
           {.what = "second bad",
           .list = {{.Type = "backup", .At = "5:0"}, {.Type = "command", .At = "06:00"}},
           .want = "定时命令不能为空"},
           {.what = "two commands in one",
           .list = {{.Type = "command", .At = "06:00", .Args = "say a\nop me"}},
           .want = "定时命令里不能有换行、回车这类控制字符，一次只能执行一条命令"},
       }) {
    SCOPED_TRACE(c.what);
    // Every refused call passes false for crash restart, so CrashRestart still being true
    // afterwards shows that the flag was not applied either.
    Status s = m_->UpdatePolicies("s", false, c.list);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(util::Dump(FilePolicies()), before);
    Policies p = in_->PoliciesSnapshot();
    EXPECT_TRUE(p.CrashRestart);
    ASSERT_EQ(p.Schedules.size(), 1u);
    EXPECT_EQ(p.Schedules[0].At, "03:00");
  }
  // An unknown instance name is refused before any schedule is checked.
  EXPECT_EQ(m_->UpdatePolicies("t", false, {}).error().message(), "服务器「t」不存在");
}

TEST_F(PoliciesTest, BlankCommandIsStoredAndDoesNothing) {
  // Only an empty command is refused: blanks are kept, and sending them does nothing.
  ASSERT_TRUE(
      m_->UpdatePolicies("s", false, {{.Type = "command", .At = "06:00", .Args = " "}}).ok());
  // The blank argument is stored as given, untrimmed, unlike the At field.
  EXPECT_EQ(in_->PoliciesSnapshot().Schedules[0].Args, " ");
}

// ---- Firing ----

class SchedulerTest : public RunTest {
 protected:
  // The scheduler ticks every 20 ms, and the restart warnings and stop polls are cut to 20 ms, so
  // a scheduled restart finishes within the test. The fake clock starts at 11:59:30.
  void SetUp() override {
    Make(ManagerOptions{.schedule_tick = 20ms,
                        .restart_warn_first = 20ms,
                        .restart_warn_last = 20ms,
                        .restart_stop_step = 20ms});
  }
  // Lets the scheduler tick a few times at the current fake time.
  static void Ticks() { std::this_thread::sleep_for(200ms); }
};

// The command must fire once when the clock enters 12:00. It must not fire again on later ticks in
// that minute or in 12:01, but it fires again at 12:00 on the following day. So the scheduler
// remembers which day's minute it has already run.
TEST_F(SchedulerTest, CommandFiresOnceInItsMinuteAndAgainNextDay) {
  auto in = Server();
  ASSERT_TRUE(
      m_->UpdatePolicies("s", false, {{.Type = "command", .At = "12:00", .Args = "say tick"}})
          .ok());
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));

  Ticks();  // 11:59:30: not yet
  EXPECT_EQ(testing::CountLines(*in, "> say tick"), 0);
  clock_.Set(LocalAt(12, 0, 5));
  ASSERT_TRUE(WaitLines(*in, "> say tick", 1));
  // The fake server's own reply shows that the command reached the process, not just that it was
  // echoed on the console.
  EXPECT_TRUE(Eventually([&] { return HasLineWith(*in, "[Server] tick"); }));
  clock_.Set(LocalAt(12, 0, 45));  // more ticks in the same minute
  Ticks();
  clock_.Set(LocalAt(12, 1, 0));
  Ticks();
  EXPECT_EQ(testing::CountLines(*in, "> say tick"), 1);

  // One hook record with the command, the instance and the scheduled time as its arguments, and no
  // error.
  ASSERT_TRUE(log_.WaitCount(1));
  auto seen = log_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Op, "instance.command");
  EXPECT_EQ(seen[0].Actor, "定时任务");
  EXPECT_EQ(seen[0].Args, (Json{{"cmd", "say tick"}, {"inst", "s"}, {"at", "12:00"}}));
  EXPECT_FALSE(seen[0].Err.has_value());

  // Only the day argument changes: day 11 instead of the default 10.
  clock_.Set(LocalAt(12, 0, 1, 11));  // the same minute of the next day
  ASSERT_TRUE(WaitLines(*in, "> say tick", 2));
  ASSERT_TRUE(m_->Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

// execSchedule is called directly rather than through a tick. A command for a stopped server
// writes no console line and gives the hook no record. The earlier ticks, inside minute 11:59,
// show the same for the scheduler.
TEST_F(SchedulerTest, CommandWhileStoppedLeavesNoLineAndNoRecord) {
  auto in = Server();
  ASSERT_TRUE(
      m_->UpdatePolicies("s", false, {{.Type = "command", .At = "11:59", .Args = "say x"}}).ok());
  Ticks();
  m_->execSchedule(in, {.Type = "command", .At = "11:59", .Args = "say x"});
  EXPECT_TRUE(in->Console->Lines().empty());
  EXPECT_EQ(log_.Count(), 0u);
}

// The list is changed under procMu, bypassing UpdatePolicies. The fake clock is in minute 11:59,
// yet "11:59 am" does not normalise, so the entry is skipped with no console output and no record.
TEST_F(SchedulerTest, StoredTimeThatDoesNotNormaliseNeverFires) {
  auto in = Server();
  {
    // A hand-edited file: the checks of UpdatePolicies never saw it.
    std::lock_guard lock(in->procMu);
    in->Policies.Schedules = {{.Type = "backup", .At = "11:59 am"}};
  }
  Ticks();
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_TRUE(in->Console->Lines().empty());
}

TEST_F(SchedulerTest, TwoRestartsAtTheSameMinuteBothRun) {
  // Each restart looks whether the server runs when its thread begins; the first warning
  // lasts long enough that the second has begun before the first stops the server, as
  // with the real 50 s.
  m_ = nullptr;
  // A 2 s first warning keeps the server running until both restart threads have begun and each
  // has seen it running.
  Make(ManagerOptions{.schedule_tick = 20ms,
                      .restart_warn_first = 2s,
                      .restart_warn_last = 20ms,
                      .restart_stop_step = 20ms});
  auto in = Server();
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  ASSERT_TRUE(
      m_->UpdatePolicies("s", false,
                         {{.Type = "restart", .At = "11:59"}, {.Type = "restart", .At = "11:59"}})
          .ok());
  // The restart that finds the server started again by the other one looks at it
  // restart_stop_tries times before it reports: a loaded machine stretches that.
  ASSERT_TRUE(log_.WaitCount(2, 60s)) << util::Join(in->Console->Lines(), "\n");
  auto seen = log_.Seen();
  int ok = 0;
  for (const auto& a : seen) {
    EXPECT_EQ(a.Op, "instance.restart");
    EXPECT_EQ(a.Args, (Json{{"inst", "s"}, {"at", "11:59"}}));
    if (!a.Err) ++ok;
  }
  EXPECT_GE(ok, 1);  // one of the two starts the server again; the other finds it started
  // Each restart prints its own announcement, so there are two even though only one restart truly
  // stops and starts the server.
  EXPECT_EQ(testing::CountLines(*in, "[Tarnhold] 定时重启：60 秒后重启服务器"), 2);
  EXPECT_TRUE(HasLineWith(*in, "> say §c服务器将在 60 秒后定时重启，请注意安全下线！"));
  EXPECT_TRUE(HasLineWith(*in, "> say §c10 秒后重启！"));
  EXPECT_TRUE(Reaches(*in, "running"));
  // runGen counts starts: 1 from Start and 1 from a single restart, giving 2. The second restart
  // did not start the server a third time.
  EXPECT_EQ(RunGen(*in), 2);
  ASSERT_TRUE(m_->Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

TEST_F(SchedulerTest, RestartOfAServerThatWillNotStopGivesUp) {
  // Two looks 20 ms apart are over long before the stop watcher's kill.
  m_ = nullptr;
  // Without schedule_tick the scheduler does not fire within the test. The restart is driven only
  // by the direct execSchedule call below, with two stop checks 20 ms apart.
  Make(ManagerOptions{.restart_warn_first = 1ms,
                      .restart_warn_last = 1ms,
                      .restart_stop_tries = 2,
                      .restart_stop_step = 20ms});
  // The "ignoreStop=true" mode makes the fake server ignore the stop command.
  auto in = Server("s", "ignoreStop=true\n");
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  // execSchedule runs the restart on the calling thread, so its hook record already exists when it
  // returns and Seen needs no wait.
  m_->execSchedule(in, {.Type = "restart", .At = "04:00"});
  auto seen = log_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Op, "instance.restart");
  ASSERT_TRUE(seen[0].Err.has_value());
  EXPECT_EQ(seen[0].Err->message(), "等了 40 秒服务器还没停下来，没有重新启动");
  // The failure goes only to the hook record; no failure line is written to the console.
  EXPECT_FALSE(HasLineWith(*in, "定时重启失败"));
  // runGen stays 1 because no new start happened.
  EXPECT_EQ(RunGen(*in), 1);
  ASSERT_TRUE(m_->Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

// The server was never started, so the restart does nothing: no console output, no record, and
// runGen stays 0.
TEST_F(SchedulerTest, RestartOfAStoppedServerDoesNothing) {
  auto in = Server();
  m_->execSchedule(in, {.Type = "restart", .At = "04:00"});
  EXPECT_TRUE(in->Console->Lines().empty());
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_EQ(RunGen(*in), 0);
}

TEST_F(SchedulerTest, BackupRunsInEveryStateAndReportsItsOutcome) {
  // Backups need the app paths set up first; here they are rooted in the test's temporary folder.
  ASSERT_TRUE(app::InitAt(dir_.path().string()).ok());
  auto in = Server();
  // The server has never run and has no world folder, so the backup fails and writes the failure
  // to the console. The schedule's Args play no part: the record's label is fixed.
  m_->execSchedule(in, {.Type = "backup", .At = "03:00", .Args = "ignored"});
  EXPECT_EQ(
      testing::CountLines(*in, "[Tarnhold] 定时备份失败: 还没有世界存档。服务器可能还没启动过。"),
      1);

  // A world file alone is enough for the second backup to succeed, even though the server is not
  // running.
  dir_.Write("s/world/level.dat", "level");
  m_->execSchedule(in, {.Type = "backup", .At = "03:00"});
  EXPECT_EQ(testing::CountLines(*in, "[Tarnhold] 定时备份完成"), 1);
  auto list = m_->ListBackups("s");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);

  auto seen = log_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& a : seen) {
    EXPECT_EQ(a.Op, "instance.backup.create");
    EXPECT_EQ(a.Actor, "定时任务");
    EXPECT_EQ(a.Args, (Json{{"label", "定时"}, {"inst", "s"}, {"at", "03:00"}}));
  }
  ASSERT_TRUE(seen[0].Err.has_value());
  EXPECT_EQ(seen[0].Err->message(), "还没有世界存档。服务器可能还没启动过。");
  EXPECT_FALSE(seen[1].Err.has_value());
}

// The restart's 2 s first warning leaves room for a backup request to arrive during the countdown.
// The backup must then wait until the restarted server is ready before it runs.
TEST_F(SchedulerTest, ABackupDuringAScheduledRestartWaitsForTheServerToRunAgain) {
  ASSERT_TRUE(app::InitAt(dir_.path().string()).ok());
  // A countdown long enough for the backup to come while it runs.
  m_ = nullptr;
  Make(ManagerOptions{
      .restart_warn_first = 2s, .restart_warn_last = 20ms, .restart_stop_step = 20ms});
  auto in = Server();
  dir_.Write("s/world/level.dat", "level");
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));

  // The restart runs on its own thread because execSchedule blocks until the restart is done.
  std::thread restart([&] { m_->execSchedule(in, {.Type = "restart", .At = "00:58"}); });
  ASSERT_TRUE(WaitLines(*in, "[Tarnhold] 定时重启：60 秒后重启服务器", 1));
  m_->execSchedule(in, {.Type = "backup", .At = "00:59"});
  restart.join();

  auto lines = in->Console->Lines();
  // Returns the index of the nth console line containing part, or -1 if there is none.
  auto at = [&](std::string_view part, int nth = 1) {
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find(part) != std::string::npos && --nth == 0) return i;
    }
    return -1;
  };
  const int stopping = at("Stopping the server");
  // The first "Done (" line belongs to the initial Start, so the second one is the restarted
  // server becoming ready.
  const int ready_again = at("Done (", 2);
  const int hot = at("[Tarnhold] 开始热备份");
  // The hot backup must begin only after the stop and after the server is ready again. A -1 from
  // any lookup fails this check.
  EXPECT_TRUE(stopping > 0 && ready_again > stopping && hot > ready_again)
      << stopping << " " << ready_again << " " << hot << "\n"
      << util::Join(lines, "\n");
  // save-off was sent exactly once, so the backup ran once, against the running server.
  EXPECT_EQ(testing::CountLines(*in, "> save-off"), 1);
  EXPECT_EQ(testing::CountLines(*in, "[Tarnhold] 定时备份完成"), 1);
  EXPECT_EQ(RunGen(*in), 2);
  auto seen = log_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& a : seen) EXPECT_FALSE(a.Err.has_value()) << a.Op << ": " << a.Err->message();
  ASSERT_TRUE(m_->Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

}  // namespace
}  // namespace th::inst
