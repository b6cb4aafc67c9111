/*
 * Exercises one task's lifecycle through its public calls. These cover StartStep moving step
 * statuses, progress and retry notes, the bounded log, and Fail and Finish, where only the first
 * end takes effect. They also cover pending items resolved by id and callbacks that keep the task
 * alive. Every case runs on a manager built over a fake clock, so retry ages can be stepped
 * exactly. The first Fail or Finish ends the task, triggers the stop token handed out by New, and
 * fixes steps, result and error from then on.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include "tasks/manager.h"

namespace th::tasks {
namespace {

// Reads statuses from a fresh snapshot, so each call sees the task's current state.
std::vector<std::string> Statuses(const Task& task) {
  std::vector<std::string> out;
  for (const auto& s : task.Snapshot().steps) out.push_back(s.status);
  return out;
}

class TaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<Task> Make(std::vector<std::string> steps = {"下载", "解压", "配置"}) {
    return manager_.New("创建服务器 a（paper 1.21）", steps).task;
  }
  // clock_ must come before manager_, because members are built in declaration order and the
  // manager is built from the clock. The clock moves only when a test advances it.
  util::FakeClock clock_{util::SysTime{} + std::chrono::hours(480000)};
  Manager manager_{clock_};
};

// The log keeps the first 40 lines and the newest 360, with a marker line between them naming how
// many lines were dropped. For example, 1000 lines give 40 + 1 marker + 360 = 401 entries, with
// 1000 − 400 = 600 dropped.
TEST_F(TaskTest, LogKeepsFirst40AndNewest360WithMarker) {
  struct Case {
    int lines;
    std::size_t shown;
    std::string marker;  // empty: no marker
  };
  for (const Case& c :
       {Case{.lines = 40, .shown = 40}, Case{.lines = 400, .shown = 400},
        Case{.lines = 401, .shown = 401, .marker = "……（中间的 1 行太多，没有保留）……"},
        Case{.lines = 1000, .shown = 401, .marker = "……（中间的 600 行太多，没有保留）……"}}) {
    SCOPED_TRACE(c.lines);
    auto task = Make();
    for (int i = 1; i <= c.lines; ++i) task->Logf("line {}", i);
    auto log = task->Snapshot().log;
    ASSERT_EQ(log.size(), c.shown);
    EXPECT_EQ(log.front(), "line 1");
    EXPECT_EQ(log.back(), fmt::format("line {}", c.lines));
    if (c.marker.empty()) {
      for (int i = 0; i < c.lines; ++i) EXPECT_EQ(log[i], fmt::format("line {}", i + 1));
      continue;
    }
    EXPECT_EQ(log[39], "line 40");
    EXPECT_EQ(log[40], c.marker);
    // After the marker come the newest 360 lines, in order.
    for (int k = 0; k < 360; ++k) {
      EXPECT_EQ(log[41 + k], fmt::format("line {}", c.lines - 359 + k));
    }
  }
}

TEST_F(TaskTest, StartStepMovesOnlyRunningStepsToDone) {
  auto task = Make();
  task->StartStep(0);
  EXPECT_EQ(Statuses(*task), (std::vector<std::string>{kRunning, kPending, kPending}));
  // Starting step 2 completes the running step 0 but leaves step 1 pending: StartStep never fills
  // in skipped steps.
  task->StartStep(2);
  EXPECT_EQ(Statuses(*task), (std::vector<std::string>{kDone, kPending, kRunning}));
  task->ProgressFn("字节")(5, 10);
  task->NetRetry("https://a.example/x", "核心");
  task->StartStep(7);  // out of range: only the progress and retry note go
  // Step 2 was running, so it still moves to done even though index 7 names no step.
  EXPECT_EQ(Statuses(*task), (std::vector<std::string>{kDone, kPending, kDone}));
  auto s = task->Snapshot();
  EXPECT_EQ(s.label, "");
  EXPECT_EQ(s.done, 0);
  EXPECT_EQ(s.total, 0);
  EXPECT_FALSE(s.net.has_value());
  // A negative index changes nothing here, since no step is running.
  task->StartStep(-1);
  EXPECT_EQ(Statuses(*task), (std::vector<std::string>{kDone, kPending, kDone}));
}

TEST_F(TaskTest, FailMarksRunningStepErrorAndLogsTheMessage) {
  auto created = manager_.New("导入", {"a", "b", "c"});
  auto& task = created.task;
  task->StartStep(0);
  task->StartStep(1);
  EXPECT_FALSE(created.stop.stop_requested());
  // Fail turns only the running step into an error. The finished step stays done and the untouched
  // one stays pending.
  task->Fail(Error("下载失败: 连接被拒绝"));
  // Fail triggers the stop token that New handed out, so work watching it can stop.
  EXPECT_TRUE(created.stop.stop_requested());
  auto s = task->Snapshot();
  EXPECT_EQ(Statuses(*task), (std::vector<std::string>{kDone, kError, kPending}));
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.error, "下载失败: 连接被拒绝");
  EXPECT_EQ(s.result, "");
  // The failure message is also appended to the log, prefixed with a cross mark.
  EXPECT_EQ(s.log.back(), "❌ 下载失败: 连接被拒绝");
}

TEST_F(TaskTest, FinishTurnsPendingAndRunningStepsDone) {
  auto created = manager_.New("安装", {"a", "b", "c"});
  created.task->StartStep(1);
  // Finish marks every step done, including pending ones, and not only the running step.
  created.task->Finish("完成了");
  EXPECT_EQ(Statuses(*created.task), (std::vector<std::string>{kDone, kDone, kDone}));
  auto s = created.task->Snapshot();
  EXPECT_TRUE(s.ended);
  EXPECT_EQ(s.result, "完成了");
  EXPECT_TRUE(created.stop.stop_requested());
}

// Once a task has ended, later Fail and Finish calls change neither result, error nor steps, and
// write nothing to the log.
TEST_F(TaskTest, OnlyTheFirstEndCounts) {
  {
    SCOPED_TRACE("finish, then fail");
    auto task = Make();
    task->StartStep(1);
    task->Finish("ok");
    task->Fail(Error("迟到的错误"));
    task->Finish("again");
    auto s = task->Snapshot();
    EXPECT_EQ(s.result, "ok");
    EXPECT_EQ(s.error, "");
    // Finish itself writes nothing to the log, unlike Fail.
    EXPECT_TRUE(s.log.empty());
    EXPECT_EQ(Statuses(*task), (std::vector<std::string>{kDone, kDone, kDone}));
  }
  {
    SCOPED_TRACE("fail, then finish");
    auto task = Make();
    task->StartStep(1);
    task->Fail(Error("坏了"));
    task->Finish("ok");
    task->Fail(Error("又坏了"));
    auto s = task->Snapshot();
    EXPECT_EQ(s.error, "坏了");
    EXPECT_EQ(s.result, "");
    EXPECT_EQ(s.log, (std::vector<std::string>{"❌ 坏了"}));
    // Step 0 stays pending because StartStep(1) found nothing running to move to done.
    EXPECT_EQ(Statuses(*task), (std::vector<std::string>{kPending, kError, kPending}));
  }
}

TEST_F(TaskTest, LoggingContinuesAfterTheEnd) {
  auto task = Make();
  // Ending the task does not close the log: lines from Logf and from LogFn's callback still land.
  task->Finish("");
  task->Logf("还在写 {}", 1);
  task->LogFn()("回调写的");
  EXPECT_EQ(task->Snapshot().log, (std::vector<std::string>{"还在写 1", "回调写的"}));
}

TEST_F(TaskTest, NetRetryNoteComesAndGoes) {
  auto task = Make();
  task->StartStep(0);
  task->NetRetry("https://user@mirror.example:8443/v1/file.jar?x=1", "服务端核心");
  clock_.Advance(std::chrono::milliseconds(2900));
  auto s = task->Snapshot();
  ASSERT_TRUE(s.net.has_value());
  EXPECT_EQ(s.net->count, 1);
  // The host keeps the port but drops the user info, path and query.
  EXPECT_EQ(s.net->host, "mirror.example:8443");
  EXPECT_EQ(s.net->what, "服务端核心");
  EXPECT_EQ(s.net->ago, 2);  // whole seconds, fractions cut off

  auto progress = task->ProgressFn("字节");
  progress(10, 100);
  s = task->Snapshot();
  // Reporting progress clears the retry note.
  EXPECT_FALSE(s.net.has_value());
  EXPECT_EQ(s.label, "字节");
  EXPECT_EQ(s.done, 10);
  EXPECT_EQ(s.total, 100);

  // A second retry within the same step counts on to 2, and ago restarts at 0 for the newest
  // retry.
  task->NetRetry("https://b.example/y", "依赖");
  s = task->Snapshot();
  ASSERT_TRUE(s.net.has_value());
  EXPECT_EQ(s.net->count, 2);
  EXPECT_EQ(s.net->host, "b.example");
  EXPECT_EQ(s.net->ago, 0);

  task->StartStep(1);
  // Starting a new step resets the count to 1. Text that does not parse as a URL is shown whole as
  // the host.
  task->NetRetry("不是网址", "清单");
  s = task->Snapshot();
  ASSERT_TRUE(s.net.has_value());
  EXPECT_EQ(s.net->count, 1);
  EXPECT_EQ(s.net->host, "不是网址");

  task->Finish("");
  // Ending the task drops the note.
  EXPECT_FALSE(task->Snapshot().net.has_value());
}

TEST_F(TaskTest, ResolvePendingMovesEachIdOnce) {
  auto task = Make();
  auto item = [](std::string id, std::string path) {
    return PendingItem{.id = std::move(id), .path = std::move(path), .reason = "需要手动下载"};
  };
  // Ids need not be unique: "a" is given twice.
  task->SetPending({item("a", "mods/1.jar"), item("b", "mods/2.jar"), item("a", "mods/3.jar"),
                    item("c", "mods/4.jar")});

  EXPECT_TRUE(task->ResolvePending({"zzz"}).empty());
  EXPECT_EQ(task->PendingItems().size(), 4u);

  // For each requested id, only the first pending item with that id is removed. Unknown ids are
  // ignored, and moved items come back in pending order.
  auto moved = task->ResolvePending({"c", "a", "nope"});
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].path, "mods/1.jar");  // in pending order, not request order
  EXPECT_EQ(moved[1].path, "mods/4.jar");
  auto left = task->PendingItems();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].path, "mods/2.jar");
  EXPECT_EQ(left[1].path, "mods/3.jar");  // the second "a" stays
  EXPECT_EQ(task->Summary().pending_count, 2);
}

// The callbacks from ProgressFn and LogFn must keep the task alive after both the manager and the
// shared_ptr from New are gone.
TEST_F(TaskTest, CallbacksKeepTheTaskAlive) {
  ProgressFunc progress;
  LogFunc log;
  std::weak_ptr<Task> weak;
  {
    auto m = NewManager(clock_);
    auto task = m->New("x", {}).task;
    progress = task->ProgressFn("项");
    log = task->LogFn();
    weak = task;
  }
  // The weak pointer not having expired shows the callbacks hold ownership of the task.
  ASSERT_FALSE(weak.expired());
  progress(1, 2);
  log("line");
  auto s = weak.lock()->Snapshot();
  EXPECT_EQ(s.done, 1);
  EXPECT_EQ(s.log, (std::vector<std::string>{"line"}));
}

}  // namespace
}  // namespace th::tasks
