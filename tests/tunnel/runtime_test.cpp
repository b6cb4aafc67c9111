/*
 * Drives a Manager end to end against a fake frpc placed by the TunnelTest fixture, whose script
 * decides what the child prints, what it waits for and how it ends. Each test adds a tunnel,
 * starts it, then polls with Eventually for status, console lines and recorded events, because
 * frpc output is handled on another thread. The tests pin the written config and arguments, the
 * environment the child gets, and how exits and signals become LastError and console text. They
 * also cover what a failed start leaves behind and how a tunnel follows a bound server's events.
 * Two plain tests at the end check line classification and proxy-variable filtering directly.
 */
#include <signal.h>
#include <stdlib.h>

#include <atomic>

#include "platform/process.h"
#include "tunnel/run_state.h"
#include "tunnel_fixture.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::tunnel::testing {
namespace {

TEST_F(TunnelTest, CustomTunnelGoesOnlineWithTheTokenOnlyInTheEnvironment) {
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  PlaceFrpc("custom", "print [I] [proxy] start proxy success at 9.9.9.9:1\nwait\n");
  Manager& m = Make();
  ASSERT_TRUE(m.Add(Custom("abc")));
  ASSERT_TRUE(m.Start("tun1"));
  // Online and the tick line are set from the output thread, so both are polled rather than read
  // once.
  ASSERT_TRUE(Eventually([&] { return StatusOf("tun1").Online; }));
  ASSERT_TRUE(Eventually([&] { return ConsoleHas("tun1", "✔"); }));
  Status s = StatusOf("tun1");
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.T.PublicAddr, "127.0.0.1:25565");  // the frps address, whatever the line says
  EXPECT_TRUE(ConsoleHas("tun1", "[Tarnhold] 启动 frpc（custom）..."));
  EXPECT_TRUE(ConsoleHas("tun1", "[Tarnhold] ✔ 公网地址: 127.0.0.1:25565（把它发给朋友直连）"));
  ASSERT_TRUE(Eventually([&] { return Events("tunnel.up").size() == 1; }));
  // The event carries the tunnel's name "t" from Custom next to the id and the address.
  EXPECT_EQ(Events("tunnel.up")[0].Data(),
            (Json{{"tunnel", "t"}, {"id", "tun1"}, {"addr", "127.0.0.1:25565"}}));

  std::string log = FrpcLog("custom");
  std::string toml = ReadAll(RuntimeDir("custom") / "tun1.toml");
  // frpc is pointed with -c at the per-tunnel file tun1.toml in the custom runtime directory.
  EXPECT_NE(log.find("arg -c\narg " + (RuntimeDir("custom") / "tun1.toml").string()),
            std::string::npos)
      << log;
  // The token reaches the child only as the TARNHOLD_FRP_TOKEN variable, which the fake logs in
  // escaped form.
  EXPECT_NE(log.find("env TARNHOLD_FRP_TOKEN=\\u0061\\u0062\\u0063\n"), std::string::npos);
  EXPECT_EQ(log.find("HTTPS_PROXY"), std::string::npos);
  // The config refers to the token only through the environment template, names the proxy
  // tarnhold-tun1 and sets loginFailExit to false.
  EXPECT_EQ(toml,
            "auth.token = \"{{ .Envs.TARNHOLD_FRP_TOKEN }}\"\n"
            "serverAddr = \"127.0.0.1\"\nserverPort = 7000\nloginFailExit = false\n\n"
            "[[proxies]]\nname = \"tarnhold-tun1\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\n"
            "localPort = 25565\nremotePort = 25565\n");
  // Neither the written config nor the store file may hold the token in plain text.
  EXPECT_EQ(toml.find("abc"), std::string::npos);
  EXPECT_EQ(ReadAll(dir_.path() / "tunnels.json").find("abc"), std::string::npos);

  // Changes wait for the stop.
  EXPECT_EQ(m.UpdateOpt("tun1", false, Custom("")).error().message(), "请先停止隧道再修改");
  EXPECT_EQ(m.Delete("tun1").error().message(), "请先停止隧道再删除");
  EXPECT_EQ(m.Start("tun1").error().message(), "隧道已在运行");

  ASSERT_TRUE(m.Stop("tun1"));
  // A requested stop ends with the stopped line, leaves LastError empty and sends no tunnel.down,
  // which is kept for unexpected exits.
  ASSERT_TRUE(Eventually([&] { return Stopped("tun1") && LastLine("tun1") == "[Tarnhold] 隧道已停止"; }));
  EXPECT_EQ(StatusOf("tun1").LastError, "");
  EXPECT_TRUE(Events("tunnel.down").empty());
  // Stopping a tunnel that is already stopped is an error, not a no-op.
  EXPECT_EQ(m.Stop("tun1").error().message(), "隧道未在运行");
  ::unsetenv("HTTPS_PROXY");

  // The same address on the next run is no news.
  ASSERT_TRUE(m.Start("tun1"));
  ASSERT_TRUE(Eventually([&] { return StatusOf("tun1").Online; }));
  ASSERT_TRUE(m.Stop("tun1"));
  ASSERT_TRUE(Eventually([&] { return Stopped("tun1"); }));
  // The second run reached the same address, so the tunnel.up count stays at 1.
  EXPECT_EQ(Events("tunnel.up").size(), 1u);
  int ticks = 0;
  // Console lines persist across runs, so counting tick lines over both runs shows the success
  // line was written only once.
  for (const auto& l : Lines("tun1")) ticks += l.find("✔") != std::string::npos;
  EXPECT_EQ(ticks, 1);
}

TEST_F(TunnelTest, CustomTunnelWithoutTokenHasNoTokenLineOrVariable) {
  // The script only waits, so the test inspects the config the fake logged rather than any output.
  PlaceFrpc("custom", "wait\n");
  Manager& m = Make();
  Tunnel t = Custom("");
  t.Proto = "udp";
  ASSERT_TRUE(m.Add(t));
  ASSERT_TRUE(m.Start("tun1"));
  // Polls until the logged config reaches its remotePort line, so the whole config is in the log
  // before it is searched.
  ASSERT_TRUE(Eventually([&] { return FrpcLog("custom").find("config remotePort") != std::string::npos; }));
  std::string log = FrpcLog("custom");
  EXPECT_EQ(log.find("TARNHOLD_FRP_TOKEN"), std::string::npos);
  EXPECT_EQ(log.find("auth.token"), std::string::npos);
  // Proto set on the tunnel appears as the proxy type in the config.
  EXPECT_NE(log.find("config type = \"udp\""), std::string::npos);
}

// One row of the exit table: a label for SCOPED_TRACE, the fake frpc script, and the expected
// starts of LastError and of the last console line.
struct ExitCase {
  const char* what;
  const char* script;
  const char* last_error;
  const char* last_line;
};

TEST_F(TunnelTest, UnexpectedExits) {
  // The rows show an [E] line replacing the generic LastError, a missing program winning over that
  // line, and signals split by name between forced ends (SIGKILL, SIGTERM) and crashes (SIGSEGV,
  // SIGABRT).
  const ExitCase cases[] = {
      {"silent exit 1", "exit 1\n",
       "frpc 意外退出（退出码 1），检查凭据和隧道 ID，或者点「日志」看 frpc 的输出",
       "[Tarnhold] frpc 意外退出（检查凭据/隧道 ID 是否正确，或查看上方日志）"},
      {"error line kept", "print [E] login to the server failed: token mismatch\nexit 1\n",
       "[E] login to the server failed: token mismatch",
       "[Tarnhold] frpc 意外退出（检查凭据/隧道 ID 是否正确，或查看上方日志）"},
      {"vanished program", "print [E] something failed\nvanish\nexit 2\n",
       "frpc 不见了：多半是文件被删掉了，或者没了执行权限",
       "[Tarnhold] frpc 意外退出（退出码 2）。frpc 不见了：多半是文件被删掉了"},
      {"killed", "signal 9\n",
       "frpc 意外退出（被 SIGKILL "
       "信号结束，多半是被系统或别的程序强行关掉了），需要的话重新启动隧道",
       "[Tarnhold] frpc 意外退出（被 SIGKILL 信号结束，多半是被系统或别的程序强行关掉了）"},
      {"crashed", "signal 11\n", "frpc 崩溃了（信号 SIGSEGV），需要的话重新启动隧道",
       "[Tarnhold] frpc 崩溃了（信号 SIGSEGV）"},
      {"aborted", "signal 6\n", "frpc 崩溃了（信号 SIGABRT），需要的话重新启动隧道",
       "[Tarnhold] frpc 崩溃了（信号 SIGABRT）"},
      {"ended by a signal and gone", "vanish\nsignal 15\n", "frpc 不见了",
       "[Tarnhold] frpc 意外退出（被 SIGTERM 信号结束，多半是被系统或别的程序强行关掉了）。frpc "
       "不见了"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // events_ is filled by the fixture under mu_; clearing it per case makes the tunnel.down
      // count below belong to this case alone.
      std::lock_guard lock(mu_);
      events_.clear();
    }
    // Each case gets its own data root and manager, so the store and runtime files of one case
    // cannot carry into the next.
    testsupport::ScopedTempDir dir;
    Options o = BaseOptions();
    o.data_root = dir.path().string();
    fs::create_directories(dir.path() / "runtimes/frpc/natfrp");
    // The fake frpc is copied in as the natfrp program, with the case's script beside it.
    fs::copy_file(th::testing::FakeFrpc(), dir.path() / "runtimes/frpc/natfrp/frpc");
    ASSERT_TRUE(util::WriteFile(dir.path() / "runtimes/frpc/natfrp/fakefrpc.script", c.script));
    Manager& m = Make(o);
    // The padded ProxyID " 42 " is trimmed where it is used: with credential "key" the arguments
    // become -f key:42, checked below.
    ASSERT_TRUE(m.Add(Tunnel{.Provider = "natfrp", .Name = "n", .Credential = "key", .ProxyID = " 42 "}));
    ASSERT_TRUE(m.Start("tun1"));
    ASSERT_TRUE(Eventually([&] { return Events("tunnel.down").size() == 1 && Stopped("tun1"); }));
    // Only prefixes are compared because more detail may follow the expected text.
    EXPECT_TRUE(StatusOf("tun1").LastError.starts_with(c.last_error)) << StatusOf("tun1").LastError;
    EXPECT_TRUE(LastLine("tun1").starts_with(c.last_line)) << LastLine("tun1");
    // For an unexpected exit the event names only the tunnel, "n".
    EXPECT_EQ(Events("tunnel.down")[0].Data(), (Json{{"tunnel", "n"}}));
    std::string log = ReadAll(dir.path() / "runtimes/frpc/natfrp/fakefrpc.log");
    EXPECT_NE(log.find("arg -f\narg key:42\n"), std::string::npos) << log;
  }
}

TEST_F(TunnelTest, LongErrorLineIsCutTo300Characters) {
  const std::string line = "错误" + std::string(398, 'x');  // 400 characters
  PlaceFrpc("custom", "print " + line + "\nwait\n");
  Manager& m = Make();
  ASSERT_TRUE(m.Add(Custom()));
  ASSERT_TRUE(m.Start("tun1"));
  // LastError is set from the printed line while frpc keeps running, since the script waits after
  // printing.
  ASSERT_TRUE(Eventually([&] { return !StatusOf("tun1").LastError.empty(); }));
  // The cut counts characters, not bytes: the two-character prefix plus 298 x makes 300
  // characters, then an ellipsis; a byte cut would keep fewer x after the prefix's six UTF-8
  // bytes.
  EXPECT_EQ(StatusOf("tun1").LastError, "错误" + std::string(298, 'x') + "…");
}

// The first scripted line is a prompt that also contains "error"; after expect-y the fake reports
// the answer it got, checked as "got y" below.
TEST_F(TunnelTest, AgreementPromptIsAnsweredAndStaysInTheConsole) {
  PlaceFrpc("openfrp",
            "print 请阅读用户协议，是否同意？(y/N) error\nexpect-y\n"
            "print [I] start proxy success, remote address frp.example.com:12345\nwait\n");
  Manager& m = Make();
  ASSERT_TRUE(m.Add(Tunnel{.Provider = "openfrp", .Name = "o", .Credential = "user", .ProxyID = "7"}));
  ASSERT_TRUE(m.Start("tun1"));
  ASSERT_TRUE(Eventually([&] { return StatusOf("tun1").Online; }));
  ASSERT_TRUE(Eventually([&] { return ConsoleHas("tun1", "✔"); }));
  auto lines = Lines("tun1");
  auto prompt = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("是否同意") != std::string::npos; });
  ASSERT_NE(prompt, lines.end());
  ASSERT_NE(prompt + 1, lines.end());
  // The answer note must directly follow the prompt line, so nothing else reaches the console
  // between reading the prompt and answering it.
  EXPECT_EQ(*(prompt + 1), "[Tarnhold] 已按提示回答 y");
  EXPECT_TRUE(ConsoleHas("tun1", "got y"));
  EXPECT_EQ(StatusOf("tun1").LastError, "");  // the prompt is not checked for errors
  EXPECT_EQ(StatusOf("tun1").T.PublicAddr, "frp.example.com:12345");
  // openfrp gets its credential and tunnel id through -u and -p.
  EXPECT_NE(FrpcLog("openfrp").find("arg -u\narg user\narg -p\narg 7\n"), std::string::npos);
}

// IP lines come before and after the host-name success line; LineTest shows the first two are not
// address lines, and the later IP address must not replace the host name.
TEST_F(TunnelTest, HostNameAddressWinsOverIPAddressInOneRun) {
  PlaceFrpc("openfrp",
            "print remote 127.0.0.1:25565\nprint 连接 0.0.0.0:7000\n"
            "print [I] start proxy success, remote address frp.example.com:12345\n"
            "print remote address 1.2.3.4:5555\nprint 连接 done\nwait\n");
  Manager& m = Make();
  ASSERT_TRUE(m.Add(Tunnel{.Provider = "openfrp", .Name = "o", .Credential = "k", .ProxyID = "7"}));
  ASSERT_TRUE(m.Start("tun1"));
  // Waiting for the last printed line ensures every earlier line was handled before PublicAddr is
  // read.
  ASSERT_TRUE(Eventually([&] { return ConsoleHas("tun1", "连接 done"); }));
  EXPECT_EQ(StatusOf("tun1").T.PublicAddr, "frp.example.com:12345");
  ASSERT_TRUE(Eventually([&] { return Events("tunnel.up").size() == 1; }));
  EXPECT_EQ(Events("tunnel.up")[0].Data()["addr"], "frp.example.com:12345");
}

TEST_F(TunnelTest, OverlongLineEndsHandlingButOutputIsDrained) {
  // 614400 bytes is 600 KiB, over the 512 KiB limit the console message names; the lines after it
  // are not handled.
  PlaceFrpc("custom", "long 614400\nprint start proxy success\nlong 100000\nprint end\nwait\n");
  Manager& m = Make();
  ASSERT_TRUE(m.Add(Custom()));
  ASSERT_TRUE(m.Start("tun1"));
  ASSERT_TRUE(Eventually([&] { return ConsoleHas("tun1", "超过 512 KiB"); }));
  // Handling stopped at the overlong line, so the later success line neither sets Online nor
  // reaches the console.
  EXPECT_FALSE(StatusOf("tun1").Online);
  EXPECT_FALSE(ConsoleHas("tun1", "start proxy success"));
  // Stop still completes with the stopped line, because output keeps being drained after handling
  // ends.
  ASSERT_TRUE(m.Stop("tun1"));
  ASSERT_TRUE(Eventually([&] { return Stopped("tun1") && LastLine("tun1") == "[Tarnhold] 隧道已停止"; }));
}

TEST_F(TunnelTest, StartFailuresReachConsoleAndLastError) {
  Manager& m = Make();
  ASSERT_TRUE(m.Add(Tunnel{.Provider = "natfrp", .Name = "n", .Credential = "k", .ProxyID = "1"}));
  ASSERT_TRUE(m.Add(Custom()));
  // No frpc was placed for natfrp, so the start fails before any process exists.
  auto s = m.Start("tun1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("首次使用需手动放置樱花 frpc")) << s.error().message();
  // The natfrp runtime directory exists after the failed start.
  EXPECT_TRUE(fs::is_directory(RuntimeDir("natfrp")));
  // LastError is the start error with the 启动失败： prefix; only the first 30 bytes are compared,
  // since LastError may be cut.
  EXPECT_EQ(StatusOf("tun1").LastError.substr(0, 30), ("启动失败：" + s.error().message()).substr(0, 30));
  EXPECT_TRUE(LastLine("tun1").starts_with("[Tarnhold] ❌ 首次使用需手动放置樱花 frpc"));
  // No verified digest built in: the custom frpc is placed by hand, nothing is fetched.
  auto c = m.Start("tun2");
  ASSERT_FALSE(c);
  // The custom failure names the directory to place frpc into.
  EXPECT_NE(c.error().message().find("放入 " + RuntimeDir("custom").string()), std::string::npos)
      << c.error().message();
  // An unknown id fails with code 404.
  EXPECT_EQ(m.Start("tun9").error().message(), "隧道不存在");
  EXPECT_EQ(m.Start("tun9").error().code(), 404);
}

// A started frpc whose output no thread would read goes again: the start fails with the
// reason, nothing stays running, and with threads again the same start works.
TEST_F(TunnelTest, AStartWithoutAThreadForTheOutputFailsAndLeavesNoFrpc) {
  PlaceFrpc("custom", "print [I] [proxy] start proxy success at 9.9.9.9:1\nwait\n");
  Options o = BaseOptions();
  std::atomic<pid_t> last{0};
  // Wraps the real start to record the child's pid, so the test can check afterwards that the
  // child is gone.
  o.start_process = [&](const platform::ProcessSpec& child) {
    auto p = platform::StartProcess(child);
    if (p) last = (*p)->pid();
    return p;
  };
  Manager& m = Make(o);
  ASSERT_TRUE(m.Add(Custom("abc")));
  // One run first: the process's one forking thread exists from then on.
  ASSERT_TRUE(m.Start("tun1"));
  ASSERT_TRUE(m.Stop("tun1"));
  ASSERT_TRUE(Eventually([&] { return Stopped("tun1"); }));
  {
    // While failure lives, starting threads is refused, and refused() counts the refusals.
    util::ThreadStartFailure failure;
    th::Status s = m.Start("tun1");
    ASSERT_FALSE(s);
    // The start error carries the thread-start error text.
    EXPECT_NE(s.error().message().find(util::ThreadStartError().message()), std::string::npos)
        << s.error().message();
    EXPECT_GE(failure.refused(), 1);
  }
  // After the failed start nothing runs, and LastError says the output could not be taken over.
  EXPECT_FALSE(StatusOf("tun1").Running);
  EXPECT_TRUE(StatusOf("tun1").LastError.starts_with("启动失败：frpc 启动后没法接管它的输出"))
      << StatusOf("tun1").LastError;
  EXPECT_NE(::kill(last.load(), 0), 0);  // killed and reaped
  // Once failure is out of scope the same tunnel starts and goes online, so the failed start left
  // no state behind.
  ASSERT_TRUE(m.Start("tun1"));
  ASSERT_TRUE(Eventually([&] { return StatusOf("tun1").Online; }));
  ASSERT_TRUE(m.Stop("tun1"));
  ASSERT_TRUE(Eventually([&] { return Stopped("tun1"); }));
}

TEST_F(TunnelTest, UnreadableCredentialFailsEveryStart) {
  // Sealing under another key file and switching back yields a credential this manager's key
  // cannot open.
  platform::SetUserSealKeyFile(dir_.path() / "other.key");
  auto foreign = secret::Seal("k");
  platform::SetUserSealKeyFile(dir_.path() / "me.key");
  // The store file is written directly with the foreign sealed credential, without Add.
  ASSERT_TRUE(util::WriteFile(dir_.path() / "tunnels.json",
                              R"({"seq":1,"tunnels":[{"id":"tun1","provider":"custom","name":"c",)"
                              R"("credential":")" + *foreign +
                                  R"(","serverAddr":"h","serverPort":1,"remotePort":2,"localPort":3}]})"));
  PlaceFrpc("custom", "wait\n");
  Manager& m = Make();
  // The start fails before any frpc runs, and the status marks the credential as broken.
  auto s = m.Start("tun1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "这条隧道的凭据读不出来（可能换了电脑或 Linux "
            "用户）。请重新填写。也可以删掉这条隧道再加一次。");
  EXPECT_TRUE(StatusOf("tun1").CredBroken);
}

TEST_F(TunnelTest, StartOfAVanishedProgramGivesTheHint) {
  Options o = BaseOptions();
  // Removes the program and returns a start error, so the program is missing when the error is
  // examined.
  o.start_process = [](const platform::ProcessSpec& child) -> Result<std::unique_ptr<platform::Process>> {
    fs::remove(child.program);
    return Error("无法启动 frpc：No such file or directory");
  };
  PlaceFrpc("custom", "wait\n");
  Manager& m = Make(o);
  ASSERT_TRUE(m.Add(Custom()));
  auto s = m.Start("tun1");
  ASSERT_FALSE(s);
  // Because the file is gone, the error becomes the vanished-program hint, while the console keeps
  // the raw system error text.
  EXPECT_TRUE(s.error().message().starts_with("frpc 不见了：多半是文件被删掉了，或者没了执行权限"))
      << s.error().message();
  EXPECT_EQ(LastLine("tun1"),
            "[Tarnhold] 系统报错原文：frpc 启动失败: frpc 不见了（无法启动 frpc：No such file or directory）");
}

TEST_F(TunnelTest, FollowingABoundServer) {
  PlaceFrpc("custom", "print start proxy success\nwait\n");
  Options o = BaseOptions();
  std::atomic<int> starts{0};
  // Counts process starts so the test can prove that two start events run one frpc.
  o.start_process = [&](const platform::ProcessSpec& child) {
    ++starts;
    return platform::StartProcess(child);
  };
  Manager& m = Make(o);
  Tunnel t = Custom();
  // Bound ties the tunnel to the instance "srv"; with AutoStart it follows that instance's events.
  t.Bound = "srv";
  t.AutoStart = true;
  ASSERT_TRUE(m.Add(t));
  ASSERT_TRUE(m.Add(Custom()));  // not bound: never follows
  std::mutex mu;
  std::vector<AutoAction> actions;
  // The hook may run on other threads, so actions is guarded by mu.
  m.SetAutoHook([&](const AutoAction& a) {
    std::lock_guard lock(mu);
    actions.push_back(a);
  });
  std::atomic<bool> running{true};
  // The callback reports the instance state from running; FollowInstances returns the handler that
  // receives instance events.
  auto follow = m.FollowInstances([&](const std::string&) { return running ? "running" : "stopped"; });
  auto event = [](const char* type) {
    // Each event carries the instance name "srv", which matches Bound on tun1.
    return events::Event{.type = type, .data = std::make_shared<Json>(Json{{"instance", "srv"}})};
  };
  follow(event("instance.start"));
  follow(event("instance.start"));  // a second start within the delay runs no second frpc
  ASSERT_TRUE(Eventually([&] { return StatusOf("tun1").Online; }));
  // Waits until one successful start has been reported.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return std::any_of(actions.begin(), actions.end(), [](const AutoAction& a) { return !a.Err; });
  }));
  // The later attempt found the tunnel starting or running: it did nothing, or was
  // refused with "隧道已在运行".
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After the pause, there is still exactly one process start.
  EXPECT_EQ(starts.load(), 1);
  // tun2 has no Bound, so it stays stopped.
  EXPECT_FALSE(StatusOf("tun2").Running);
  size_t after_start;
  {
    std::lock_guard lock(mu);
    after_start = actions.size();
    // At most one action per start event.
    ASSERT_LE(after_start, 2u);
    // Either attempt may report first; exactly one started frpc.
    int ok = 0;
    for (const AutoAction& a : actions) {
      EXPECT_EQ(a.Op, "tunnel.start");
      EXPECT_EQ(a.Actor, "跟随服务器");
      // Args record the tunnel id, the instance and the tunnel name.
      EXPECT_EQ(a.Args, (Json{{"id", "tun1"}, {"inst", "srv"}, {"tunnel", "t"}}));
      if (a.Err) {
        EXPECT_EQ(a.Err->message(), "隧道已在运行");
      } else {
        ++ok;
      }
    }
    EXPECT_EQ(ok, 1);
  }
  // A crash that the automatic restart undoes keeps the tunnel.
  follow(event("instance.crash"));
  // Gives the follower time to act on the crash; the status callback still says running, so the
  // tunnel must stay up.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(StatusOf("tun1").Running);
  // The callback now reports stopped, and the stop event that follows stops the tunnel.
  running = false;
  follow(event("instance.stop"));
  ASSERT_TRUE(Eventually([&] { return Stopped("tun1"); })) << util::Join(Lines("tun1"), "\n");
  EXPECT_TRUE(ConsoleHas("tun1", "[Tarnhold] 服务器「srv」停了，隧道跟着停止"));
  // Exactly one more action arrives, the stop.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return actions.size() == after_start + 1;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(actions.back().Op, "tunnel.stop");
  EXPECT_FALSE(actions.back().Err);
}

// readLine sorts one output line into facts: prompt, success, address line, host name and error,
// plus any host:port it found.
TEST(LineTest, WhatALineSays) {
  struct Case {
    const char* line;
    bool prompt, success, addrLine, domain, error;
    const char* addr;
  };
  // Rows show that a bare 同意 is no prompt, an address is extracted even from lines that are not
  // address lines, an address on a failing line is both an address line and an error, and
  // frp.example.com:8 in a visit line yields no address.
  const Case cases[] = {
      {"是否同意？(Y/n)", true, false, false, false, false, ""},
      {"同意请输入 y", true, false, false, false, false, ""},
      {"同意", false, false, false, false, false, ""},
      {"[I] [proxy] start proxy success", false, true, false, false, false, ""},
      {"隧道启动成功 remote a.b.c:25565", false, true, true, true, false, "a.b.c:25565"},
      {"remote 127.0.0.1:25565", false, false, false, false, false, "127.0.0.1:25565"},
      {"连接 0.0.0.0:7000", false, false, false, false, false, "0.0.0.0:7000"},
      {"连接到 1.2.3.4:7000 失败", false, false, true, false, true, "1.2.3.4:7000"},
      {"visit frp.example.com:8 now", false, false, false, false, false, ""},
      {"Login REJECTED", false, false, false, false, true, ""},
      {"发生错误", false, false, false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LineFacts f = readLine(c.line);
    EXPECT_EQ(f.prompt, c.prompt);
    EXPECT_EQ(f.success, c.success);
    EXPECT_EQ(f.addrLine, c.addrLine);
    EXPECT_EQ(f.domain, c.domain);
    EXPECT_EQ(f.error, c.error);
    EXPECT_EQ(f.addr, c.addr);
  }
}

// Names match in any letter case but only exactly, so HTTP_PROXY_EXTRA and an entry without '='
// stay, in their order.
TEST(LineTest, ProxyVariablesAreDropped) {
  EXPECT_EQ(dropProxyEnv({"A=1", "http_proxy=x", "HTTPS_PROXY=y", "All_Proxy=z", "no_proxy=w",
                          "HTTP_PROXY_EXTRA=v", "B"}),
            (std::vector<std::string>{"A=1", "HTTP_PROXY_EXTRA=v", "B"}));
}

}  // namespace
}  // namespace th::tunnel::testing
