#include "inst/lifecycle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "events/bus.h"
#include "fixtures/fakeserver.h"
#include "inst/fake_run.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "procutil/console.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough that a loaded machine stops the fake server well within it (a kill would
// show as a stop timeout), short enough that the tests that wait it out stay quick.
constexpr std::chrono::milliseconds kStopLimit = 1500ms;

using testsupport::Eventually;

using testing::HasLineWith;
using testsupport::FreePort;

// The events a test bus carried, as "type instance". The state is shared with the bus
// handler, which may still run after the log is gone.
class EventLog {
 public:
  explicit EventLog(events::Bus& bus) {
    bus.Subscribe([state = state_](const events::Event& e) {
      std::lock_guard lock(state->mu);
      state->seen.push_back(e.type + " " + e.Data().value("instance", ""));
    });
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  bool WaitFor(const std::string& entry) const {
    return Eventually([&] {
      auto s = Seen();
      return std::find(s.begin(), s.end(), entry) != s.end();
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One fake-server folder run by a manager with short timing constants.
class LifecycleTest : public ::testing::Test {
 protected:
  // Makes the server `name` in a folder of its own; `modes` go to fakeserver.properties.
  std::shared_ptr<Instance> Server(std::string_view modes = "", std::string core = "paper",
                                   int port = 0, std::string name = "s") {
    fs::path dir = dir_ / name;
    fs::create_directories(dir);
    fs::copy_file(th::testing::FakeServerJar(), dir / "server.jar");
    dir_.Write(name + "/server.properties",
               fmt::format("server-port={}\n", port ? port : FreePort()));
    dir_.Write(name + "/fakeserver.properties", modes);
    auto in = std::make_shared<Instance>(testing::FakeServerSettings(name, std::move(core)),
                                         dir.string());
    EXPECT_TRUE(m_.Add(in).ok());
    return in;
  }

  static bool HasLine(const Instance& in, std::string_view line) {
    auto lines = in.Console->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static bool Reaches(const Instance& in, std::string_view state) {
    return Eventually([&] { return in.Status() == state; });
  }

  TempDir dir_;
  events::Bus bus_;
  EventLog events_{bus_};
  Manager m_{ManagerOptions{
      .port_wait_tries = 2,
      .port_wait_step = 10ms,
      .bus = &bus_,
      .stop_limit = kStopLimit,
      .stop_watch_step = 20ms,
      .restart_limit = 15s,
      .state_poll = 20ms,
  }};
};

TEST_F(LifecycleTest, StartRunsToReadyLineAndStopEndsTheRun) {
  auto in = Server("readyDelayMs=300\n");
  ASSERT_TRUE(m_.Start("s").ok());
  EXPECT_EQ(in->Status(), "starting");
  EXPECT_GT(in->PID(), 0);
  EXPECT_TRUE(HasLine(*in,
                      "[Tarnhold] 启动: java -Xms64M -Xmx256M -Dfile.encoding=UTF-8 "
                      "-Dstdout.encoding=UTF-8 -Dstderr.encoding=UTF-8 -jar server.jar nogui"));
  EXPECT_TRUE(events_.WaitFor("instance.start s"));
  ASSERT_TRUE(Reaches(*in, "running"));
  EXPECT_TRUE(HasLineWith(*in, "Done ("));
  EXPECT_EQ(m_.Start("s").error().message(), "服务器已经在运行了");

  ASSERT_TRUE(m_.Command("s", "  say 你好  ").ok());
  EXPECT_TRUE(Eventually([&] { return HasLineWith(*in, "[Server] 你好"); }));
  EXPECT_TRUE(HasLine(*in, "> say 你好"));
  ASSERT_TRUE(m_.CommandEcho("s", "say hi", "[面板] say hi").ok());
  EXPECT_TRUE(Eventually([&] { return HasLineWith(*in, "[Server] hi"); }));
  EXPECT_TRUE(HasLine(*in, "[面板] say hi"));

  ASSERT_TRUE(m_.Stop("s").ok());
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 正在保存世界并停止服务器..."));
  ASSERT_TRUE(Reaches(*in, "stopped"));
  EXPECT_TRUE(events_.WaitFor("instance.stop s"));
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 服务器已正常关闭"));
  // The server's own stop line follows a stop that was asked for: no extra notice.
  EXPECT_TRUE(HasLineWith(*in, "Stopping the server"));
  EXPECT_FALSE(HasLine(*in, "[Tarnhold] 服务器正在关闭（有人执行了 stop）"));
  EXPECT_FALSE(HasLineWith(*in, "停止超时"));
  EXPECT_EQ(in->PID(), 0);
  auto seen = events_.Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "instance.crash s"), 0);
}

// At the system's task limit a start or a stop fails with the system's reason and leaves
// the server as it was: no child left without a pump, no run marked stopping that nobody
// stops. With threads to be had again, both go ahead.
TEST_F(LifecycleTest, AStartOrStopWithoutAThreadFailsAndLeavesTheServerAsItWas) {
  auto in = Server();
  const std::string why = util::ThreadStartError().message();
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  {
    util::ThreadStartFailure failure(0);
    auto stopped = m_.Stop("s");
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(), "停止失败: " + why);
  }
  EXPECT_EQ(in->Status(), "running");
  EXPECT_FALSE(HasLine(*in, "[Tarnhold] 正在保存世界并停止服务器..."));
  ASSERT_TRUE(m_.Command("s", "say 还在").ok());
  EXPECT_TRUE(Eventually([&] { return HasLineWith(*in, "[Server] 还在"); }));
  ASSERT_TRUE(m_.Stop("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 服务器已正常关闭"));

  {
    util::ThreadStartFailure failure(0);
    auto started = m_.Start("s");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "启动失败: " + why);
  }
  EXPECT_EQ(in->Status(), "stopped");
  EXPECT_EQ(in->PID(), 0);
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  ASSERT_TRUE(m_.Stop("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

TEST_F(LifecycleTest, ServerIgnoringStopIsKilledAfterTheStopLimit) {
  auto in = Server("ignoreStop=true\n");
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  ASSERT_TRUE(m_.Stop("s").ok());
  EXPECT_EQ(in->Status(), "stopping");
  // A second stop starts a second watcher; both end with the process.
  ASSERT_TRUE(m_.Stop("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
  // The run's closing line comes just after the state: the event follows the line.
  EXPECT_TRUE(events_.WaitFor("instance.stop s"));
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 停止超时，强制结束进程"));
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 服务器进程已退出（exit status 1）"));
}

TEST_F(LifecycleTest, UnaskedExitIsACrashHandedToTheCrashHandler) {
  auto in = Server("exitAfterMs=50\n");
  in->Policies.CrashRestart = true;
  std::mutex mu;
  std::condition_variable cv;
  int64_t handed_gen = 0;
  m_.SetCrashHandler([&](std::shared_ptr<Instance> crashed, int64_t gen, std::stop_token) {
    std::lock_guard lock(mu);
    EXPECT_EQ(crashed, in);
    handed_gen = gen;
    cv.notify_all();
  });
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(events_.WaitFor("instance.crash s"));
  EXPECT_EQ(in->Status(), "stopped");
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 服务器进程已退出（退出码 0，但没人让它停）"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return handed_gen != 0; }));
  EXPECT_EQ(handed_gen, 1);
}

TEST_F(LifecycleTest, StopTypedInGameIsNoticedAndIsNoCrash) {
  // "stop" is not a stop word of this proxy core, so only the server's own stop line
  // tells that someone stopped it.
  auto in = Server("", "waterfall");
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  ASSERT_TRUE(m_.Command("s", "stop").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
  EXPECT_TRUE(events_.WaitFor("instance.stop s"));
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 服务器已正常关闭"));
  // The notice follows the stop line itself, also when the lines after it came in the
  // same read.
  auto lines = in->Console->Lines();
  auto stop = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("]: Stopping the server");
  });
  ASSERT_NE(stop, lines.end());
  ASSERT_NE(stop + 1, lines.end());
  EXPECT_EQ(stop[1], "[Tarnhold] 服务器正在关闭（有人执行了 stop）");
}

TEST_F(LifecycleTest, TypedStopWordMarksTheRunStopping) {
  auto in = Server("ignoreStop=true\n");
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  ASSERT_TRUE(m_.Command("s", "/STOP").ok());
  EXPECT_EQ(in->Status(), "stopping");
  EXPECT_TRUE(HasLine(*in, "> /STOP"));
  ASSERT_TRUE(m_.Kill("s").ok());
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 强制结束进程"));
  ASSERT_TRUE(Reaches(*in, "stopped"));
  EXPECT_TRUE(events_.WaitFor("instance.stop s"));
}

TEST_F(LifecycleTest, OverlongLineIsCutAndReadingGoesOn) {
  auto in = Server("longLine=true\n");
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));  // the ready line comes after the 2 MiB line
  auto lines = in->Console->Lines();
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("xxxx"); });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(*it, std::string(kMaxConsoleLine, 'x') + std::string(kCutLineMarker));
  // The rest of the long line was dropped, not shown as lines of its own.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("xxxx"); }),
            1);
  ASSERT_TRUE(m_.Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

TEST_F(LifecycleTest, OutputFillingAWholeReadReachesAWaitingViewerWithoutMoreOutput) {
  // 1,024 lines of 64 bytes, one whole read of the pump, then silence while the "server"
  // runs on: the viewer is woken although no further output comes.
  std::string text;
  for (int i = 0; i < 1024; ++i) text += fmt::format("{:<63}\n", fmt::format("line {}", i));
  auto out = dir_.Write("out.txt", text);
  auto java = dir_.Write("java.sh", "#!/bin/sh\ncat '" + out.string() + "'\nexec sleep 300\n");
  fs::permissions(java, fs::perms::owner_all);
  auto in = Server();
  ASSERT_TRUE(m_.SetJava("s", 17, java.string()).ok());
  auto sub = in->Console->Subscribe();
  // Pop waits for a wake-up, not for a time; a minute without one ends the wait.
  std::stop_source give_up;
  std::jthread watchdog([&give_up](std::stop_token done) {
    for (int i = 0; i < 600 && !done.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    give_up.request_stop();
  });
  ASSERT_TRUE(m_.Start("s").ok());
  std::string last;
  while (auto line = sub.queue->Pop(give_up.get_token())) {
    last = *line;
    if (last.starts_with("line 1023")) break;
  }
  EXPECT_TRUE(last.starts_with("line 1023")) << "the last line seen: " << last;
  sub.cancel();
  ASSERT_TRUE(m_.Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

TEST_F(LifecycleTest, LineEndsAreTakenOffOnceWhateverTheirKind) {
  dir_.Write("out.txt", std::string("crlf\r\nlf\n\r\n\nlast cr\r\r\nend"));
  auto in = Server("printFile=" + (dir_ / "out.txt").string() + "\n");
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
  auto lines = in->Console->Lines();
  auto first = std::find(lines.begin(), lines.end(), "crlf");
  ASSERT_NE(first, lines.end());
  // One CR before an LF is part of the line end; a CR still left at the end goes too.
  const std::vector<std::string> want = {"crlf", "lf", "", "", "last cr", "end"};
  ASSERT_GE(static_cast<size_t>(lines.end() - first), want.size());
  EXPECT_EQ(std::vector<std::string>(first, first + want.size()), want);
}

TEST_F(LifecycleTest, GbkOutputIsDecodedUnderAuto) {
  auto in = Server("gbk=true\n");
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  EXPECT_TRUE(HasLineWith(*in, "[Server thread/INFO]: 服务器测试：中文输出"));
  ASSERT_TRUE(m_.Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

TEST_F(LifecycleTest, BusyPortIsRefusedBeforeTheProcessStarts) {
  // Another server holds the game port.
  int port = FreePort();
  auto holder = Server("bindPort=true\n", "paper", port, "holder");
  ASSERT_TRUE(m_.Start("holder").ok());
  ASSERT_TRUE(Reaches(*holder, "running"));

  auto in = Server("", "paper", port);
  Status s = m_.Start("s");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            fmt::format("端口 {} 被别的程序占着，换个端口或关掉占用它的程序", port));
  EXPECT_EQ(in->Status(), "stopped");
  EXPECT_FALSE(HasLineWith(*in, "[Tarnhold] 启动"));

  // A proxy core's port is never tested: it starts.
  auto proxy = Server("", "velocity", port, "proxy");
  ASSERT_TRUE(m_.Start("proxy").ok());
  ASSERT_TRUE(Reaches(*proxy, "running"));
  ASSERT_TRUE(m_.Kill("proxy").ok());
  ASSERT_TRUE(m_.Kill("holder").ok());
  ASSERT_TRUE(Reaches(*proxy, "stopped"));
  ASSERT_TRUE(Reaches(*holder, "stopped"));
}

TEST_F(LifecycleTest, RefusalsWithoutARun) {
  auto in = Server();
  struct Case {
    std::string what;
    std::function<Status()> call;
    std::string want;
  };
  std::vector<Case> cases = {
      {.what = "stop", .call = [&] { return m_.Stop("s"); }, .want = "服务器未在运行"},
      {.what = "kill", .call = [&] { return m_.Kill("s"); }, .want = "服务器未在运行"},
      {.what = "restart", .call = [&] { return m_.Restart("s"); }, .want = "服务器未在运行"},
      {.what = "command",
       .call = [&] { return m_.Command("s", "list"); },
       .want = "服务器未在运行"},
      {.what = "unknown", .call = [&] { return m_.Start("t"); }, .want = "服务器「t」不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = c.call();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_EQ(in->Status(), "stopped");
}

TEST_F(LifecycleTest, StartRefusesPackedDeletedAndJavaLessServers) {
  auto in = Server();
  int hook_calls = 0;
  m_.SetStartHook([&](const std::string&) { ++hook_calls; });

  ASSERT_TRUE(m_.tryMarkPacking("s"));
  EXPECT_EQ(m_.Start("s").error().message(), "这台服务器正在打包交接包，等打包完成后再启动");
  m_.unmarkPacking("s");
  ASSERT_TRUE(m_.tryMarkBusy("s", "这台服务器正在删除，不能启动"));
  EXPECT_EQ(m_.Start("s").error().message(), "这台服务器正在删除，不能启动");
  // A delete does not run twice at once.
  EXPECT_EQ(m_.Delete("s", true).error().message(), "这台服务器正忙，请稍后再试");
  m_.unmarkBusy("s");
  EXPECT_EQ(hook_calls, 0);

  in->JavaPath = (dir_ / "no-java").string();
  EXPECT_EQ(m_.Start("s").error().message(),
            "找不到这台服务器用的 Java，请到「内存 / 启动」里重新选一个 Java。");
  EXPECT_EQ(hook_calls, 1);  // the start hook still ran
  EXPECT_TRUE(HasLine(*in, "[Tarnhold] 找不到 Java：" + (dir_ / "no-java").string()));
  EXPECT_EQ(in->Status(), "stopped");

  // Something is there but cannot run: the attempt stays in the console.
  in->JavaPath = dir_.path().string();
  Status s = m_.Start("s");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("启动失败: ")) << s.error().message();
  EXPECT_TRUE(HasLineWith(*in, "[Tarnhold] 启动: java -Xms64M"));
  EXPECT_EQ(in->Status(), "stopped");
  EXPECT_EQ(in->PID(), 0);
}

TEST_F(LifecycleTest, CommandsWithControlCharactersAreRefused) {
  auto in = Server();
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  for (const std::string& cmd :
       std::vector<std::string>{"say a\nop x", "say a\rb", "say\ta", std::string("say \0a", 6),
                                "say \x7f", "say \xc2\x85x"}) {
    SCOPED_TRACE(cmd);
    Status s = m_.Command("s", cmd);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "控制台命令里不能有换行、回车这类控制字符，一次只能发送一条命令");
  }
  EXPECT_FALSE(HasLineWith(*in, "> say"));
  // A delete refused for a running server leaves no busy mark behind.
  EXPECT_EQ(m_.Delete("s", false).error().message(), "请先停止服务器再删除");
  EXPECT_EQ(m_.busyRefusal("s"), "");
  // Blanks around a command are trimmed; a blank command does nothing.
  size_t before = in->Console->Lines().size();
  EXPECT_TRUE(m_.Command("s", "   ").ok());
  EXPECT_EQ(in->Console->Lines().size(), before);
  ASSERT_TRUE(m_.Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

TEST_F(LifecycleTest, RestartStartsANewRunThatOldWatchersLeaveAlone) {
  auto in = Server();
  ASSERT_TRUE(m_.Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  int first_pid = in->PID();
  ASSERT_TRUE(m_.Restart("s").ok());
  EXPECT_NE(in->PID(), first_pid);
  {
    std::lock_guard lock(in->procMu);
    EXPECT_EQ(in->runGen, 2);
  }
  ASSERT_TRUE(Reaches(*in, "running"));
  // The first run's stop watcher outlives its limit without touching the new run.
  std::this_thread::sleep_for(2 * kStopLimit);
  EXPECT_EQ(in->Status(), "running");
  EXPECT_FALSE(HasLineWith(*in, "停止超时"));
  m_.ShutdownAll(10s);
  EXPECT_EQ(in->Status(), "stopped");
  EXPECT_TRUE(events_.WaitFor("instance.stop s"));
}

TEST_F(LifecycleTest, ShutdownAllWithNothingRunningReturnsAtOnce) {
  auto in = Server();
  m_.ShutdownAll(10s);
  EXPECT_EQ(in->Status(), "stopped");
  EXPECT_TRUE(events_.Seen().empty());
}

// Quitting with servers that ignore "stop": the quit log names each server ended at a
// limit, whether its stop watcher ended it (at the stop limit) or the program's end did.
TEST_F(LifecycleTest, QuitLogNamesTheServersEndedAtTheLimit) {
  struct Case {
    std::string name;
    std::chrono::milliseconds limit;
    std::string line;
  } cases[] = {
      {.name = "the stop watcher ends them first",
       .limit = 60s,
       .line = "服务器「a」、「b」在 2 秒内没有停下，随 Tarnhold 退出被强制结束"},
      {.name = "the program ends before the stop limit",
       .limit = 200ms,
       .line = "服务器「a」、「b」在 1 秒内没有停下，随 Tarnhold 退出被强制结束"},
  };
  auto a = Server("ignoreStop=true\n", "paper", 0, "a");
  auto b = Server("ignoreStop=true\n", "paper", 0, "b");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& in : {a, b}) {
      ASSERT_TRUE(m_.Start(in->Name).ok());
      ASSERT_TRUE(Reaches(*in, "running"));
    }
    std::mutex mu;
    std::vector<std::string> log;
    {
      util::LogCapture capture([&](std::string_view line) {
        std::lock_guard lock(mu);
        if (line.find("没有停下，随") != std::string_view::npos) log.emplace_back(line);
      });
      m_.ShutdownAll(c.limit);
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].ends_with(c.line + "\n")) << log[0];
    for (const auto& in : {a, b}) {
      (void)m_.Kill(in->Name);
      ASSERT_TRUE(Reaches(*in, "stopped"));
    }
  }
}

}  // namespace
}  // namespace th::inst
