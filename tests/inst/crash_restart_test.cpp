// The crash restart: growing delays, the limit of three, the count that starts again
// after a long run, stepping back for a newer run, and a port that stays held.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inst/run_fixture.h"

namespace th::inst {
namespace {

using testing::Eventually;
using testing::HasLineWith;
using testing::RunTest;
using namespace std::chrono_literals;

// The exact line printed when the fourth quick crash goes past the limit of three.
constexpr std::string_view kGiveUp =
    "[Tarnhold] ⚠ 连续崩溃 3 次，已停止自动重启。请检查上方日志排查原因。";

// Units run from hours down, with the remainder as a decimal: 3723500ms is 1h2m3.5s. Under a
// second it switches to ms, so 1500us gives 1.5ms. Zero gives "0s", and the sign stays.
TEST(DurationText, WritesTheShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {.d = 10s, .want = "10s"},
           {.d = 30s, .want = "30s"},
           {.d = 60s, .want = "1m0s"},
           {.d = 3723500ms, .want = "1h2m3.5s"},
           {.d = 1500ms, .want = "1.5s"},
           {.d = 250ms, .want = "250ms"},
           {.d = 1500us, .want = "1.5ms"},
           {.d = 0s, .want = "0s"},
           {.d = -2s, .want = "-2s"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationText(c.d), c.want);
  }
}

class CrashRestartTest : public RunTest {
 protected:
  // The crash restarts of the records, as their attempt numbers.
  std::vector<int64_t> Attempts() const {
    std::vector<int64_t> out;
    for (const auto& a : log_.Seen()) {
      EXPECT_EQ(a.Op, "instance.start");
      EXPECT_EQ(a.Actor, "崩溃自动重启");
      EXPECT_EQ(a.Args["inst"], "s");
      // The message is streamed only when the expectation fails, which is when Err holds a value.
      EXPECT_FALSE(a.Err.has_value()) << a.Err->message();
      out.push_back(a.Args["attempt"].get<int64_t>());
    }
    return out;
  }
  // The exact announcement for a delay text and attempt n of 3.
  static std::string Notice(std::string_view delay, int n) {
    return fmt::format("[Tarnhold] 检测到服务器异常退出，{} 后自动重启（第 {}/3 次）...", delay, n);
  }
};

TEST_F(CrashRestartTest, ThreeRestartsWithGrowingDelaysThenGivesUp) {
  Make(ManagerOptions{.crash_delays = {10ms, 30ms, 60ms}});
  auto in = Server();
  ASSERT_TRUE(m_->UpdatePolicies("s", true, {}).ok());
  ASSERT_TRUE(m_->Start("s").ok());

  const char* delays[] = {"10ms", "30ms", "60ms"};
  // Attempt n uses the n-th delay. The first manual start was generation 1, so after n restarts
  // the generation is n + 1.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(Reaches(*in, "running"));
    Crash(*in);
    ASSERT_TRUE(WaitLines(*in, Notice(delays[n - 1], n), 1));
    ASSERT_TRUE(log_.WaitCount(n));
    EXPECT_EQ(RunGen(*in), n + 1);
  }
  EXPECT_EQ(Attempts(), (std::vector<int64_t>{1, 2, 3}));

  // The fourth quick crash: the give-up line, no start, no record.
  ASSERT_TRUE(Reaches(*in, "running"));
  Crash(*in);
  ASSERT_TRUE(WaitLines(*in, kGiveUp, 1));
  EXPECT_EQ(in->Status(), "stopped");
  // Still 4: the give-up path starts no fifth run and writes no fourth record.
  EXPECT_EQ(RunGen(*in), 4);
  EXPECT_EQ(log_.Count(), 3u);
}

TEST_F(CrashRestartTest, ManualStartKeepsTheCountAndALongRunResetsIt) {
  Make(ManagerOptions{.crash_delays = {10ms, 30ms, 60ms}});
  auto in = Server();
  ASSERT_TRUE(m_->UpdatePolicies("s", true, {}).ok());
  {
    // crashCount is guarded by procMu, so it is set under that lock.
    std::lock_guard lock(in->procMu);
    in->crashCount = 3;  // the limit was reached before
  }
  // A manual start keeps the count: another quick crash gives up again.
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  Crash(*in);
  ASSERT_TRUE(WaitLines(*in, kGiveUp, 1));

  // A run that lasted 11 minutes starts the count again.
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  // Moves the fake clock so the run counts as long; the count restarts and the notice shows the
  // first delay, 10ms, as attempt 1. Generation 3 is two manual starts plus this restart.
  clock_.Advance(11min);
  Crash(*in);
  ASSERT_TRUE(WaitLines(*in, Notice("10ms", 1), 1));
  ASSERT_TRUE(log_.WaitCount(1));
  EXPECT_EQ(Attempts(), (std::vector<int64_t>{1}));
  ASSERT_TRUE(Reaches(*in, "running"));
  EXPECT_EQ(RunGen(*in), 3);
  ASSERT_TRUE(m_->Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

TEST_F(CrashRestartTest, UserStartDuringTheDelayMakesItStepBack) {
  Make(ManagerOptions{.crash_delays = {500ms, 500ms, 500ms}});
  auto in = Server();
  ASSERT_TRUE(m_->UpdatePolicies("s", true, {}).ok());
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  Crash(*in);
  ASSERT_TRUE(WaitLines(*in, Notice("500ms", 1), 1));
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  // Well past the delay: the crash restart has looked and stepped back.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_EQ(RunGen(*in), 2);
  EXPECT_FALSE(HasLineWith(*in, "自动重启失败"));
  ASSERT_TRUE(m_->Kill("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));
}

TEST_F(CrashRestartTest, UserStopIsNoCrashAndPolicyOffRestartsNothing) {
  Make(ManagerOptions{.crash_delays = {1ms, 1ms, 1ms}});
  auto in = Server();
  ASSERT_TRUE(m_->UpdatePolicies("s", true, {}).ok());
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  // A user stop is no crash. Then, with the policy off, a crash only exits: the 200ms sleep leaves
  // room for a late notice that must not come. Generation 2 is the two manual starts.
  ASSERT_TRUE(m_->Stop("s").ok());
  ASSERT_TRUE(Reaches(*in, "stopped"));

  ASSERT_TRUE(m_->UpdatePolicies("s", false, {}).ok());
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  Crash(*in);
  ASSERT_TRUE(Eventually([&] { return HasLineWith(*in, "服务器进程已退出"); }));
  ASSERT_TRUE(Reaches(*in, "stopped"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(HasLineWith(*in, "检测到服务器异常退出"));
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_EQ(RunGen(*in), 2);
}

TEST_F(CrashRestartTest, HeldPortFailsTheRestartWithoutRetrying) {
  Make(ManagerOptions{.crash_delays = {10ms, 10ms, 10ms}});
  int port = testsupport::FreePort();
  auto in = Server("s", "", port);
  ASSERT_TRUE(m_->UpdatePolicies("s", true, {}).ok());
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  // Another program takes the game port (the fake server itself does not hold it).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Crash(*in);

  // Exactly one record, attempt 1, carrying the port-busy message. The failure and still-held
  // lines each appear once, and generation stays 1: no run started and no retry.
  ASSERT_TRUE(log_.WaitCount(1));
  auto seen = log_.Seen();
  ASSERT_TRUE(seen[0].Err.has_value());
  std::string busy = fmt::format("端口 {} 被别的程序占着，换个端口或关掉占用它的程序", port);
  EXPECT_EQ(seen[0].Err->message(), busy);
  EXPECT_EQ(seen[0].Args["attempt"], 1);
  EXPECT_EQ(testing::CountLines(
                *in, "[Tarnhold] 自动重启失败: " + busy + "。不再自动重试，端口放开以后请手动启动"),
            1);
  EXPECT_EQ(
      testing::CountLines(*in, fmt::format("[Tarnhold] 端口 {} 还被占着，等一会儿再启动", port)),
      1);
  EXPECT_EQ(in->Status(), "stopped");
  EXPECT_EQ(RunGen(*in), 1);
  ::close(fd);
}

TEST_F(CrashRestartTest, WaitingRestartEndsWithTheManager) {
  Make(ManagerOptions{.crash_delays = {1h, 1h, 1h}});
  auto in = Server();
  ASSERT_TRUE(m_->UpdatePolicies("s", true, {}).ok());
  ASSERT_TRUE(m_->Start("s").ok());
  ASSERT_TRUE(Reaches(*in, "running"));
  Crash(*in);
  // The 1h delay is announced in durationText form.
  ASSERT_TRUE(WaitLines(*in, Notice("1h0m0s", 1), 1));
  m_ = nullptr;  // joins the crash-restart thread, which must not sit out its hour
  // Ending the manager cut the hour short: no restart record, and the server stays stopped.
  EXPECT_EQ(log_.Count(), 0u);
  EXPECT_EQ(in->Status(), "stopped");
}

}  // namespace
}  // namespace th::inst
