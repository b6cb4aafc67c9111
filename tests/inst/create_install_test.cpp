/*
 * Tests the installer helpers: installerNet turns installer output into network notes and tracks
 * the last host seen, installerSaid tracks certificate failures against a success line,
 * locateLaunchTarget picks a launch target from the files an installer left, and runInstaller runs
 * a fake installer jar with retries. InstallerTest copies the fake jar into a temporary server
 * folder and writes the script that decides how each run behaves. After a run it inspects the
 * task's log and net note, plus the args and count files the fake leaves behind. The argument list
 * is reset before each scripted run.
 */
#include "inst/create_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "fixtures/fakeinstaller.h"
#include "fixtures/fakeserver.h"
#include "inst/temp_dir.h"
#include "tasks/manager.h"
#include "tasks/task.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallerNet, OneNotePerExceptionWithTheLastHost) {
  struct Line {
    std::string text, note, host;
  } lines[] = {
      {"Downloading https://maven.example.net/net/x.jar", "", "maven.example.net"},
      {"java.net.ConnectException: Connection refused", "连不上", "maven.example.net"},
      {"at java.base/sun.nio.ch.Net.connect0(Native Method)", "", "maven.example.net"},
      {"Caused by: java.net.UnknownHostException: files.example.org", "", "files.example.org"},
      {"... 12 more", "", "files.example.org"},
      {"Considering library x", "", "files.example.org"},
      {"Downloading http://mirror.example.com:8080/a/b.jar", "", "mirror.example.com:8080"},
      {"java.net.SocketTimeoutException: Read timed out", "连接超时", "mirror.example.com:8080"},
      {"Suppressed: java.net.NoRouteToHostException", "", "mirror.example.com:8080"},
      {"Connect timed out while fetching", "连接超时", "mirror.example.com:8080"},
      {"NoRouteToHostException: no route", "连不上", "mirror.example.com:8080"},
      {"UnknownHostException:  bad-host.example ", "连不上", "bad-host.example"},
  };
  installerNet net;
  for (const auto& l : lines) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(net.line(l.text), l.note);
    EXPECT_EQ(net.host, l.host);
  }
}

TEST(InstallerSaid, CertificateFailureCountsOnlyWithoutSuccess) {
  // err() reports the certificate failure only until a success line is seen; after that it returns
  // nothing.
  installerSaid said;
  EXPECT_FALSE(said.err());
  said.line("ERROR: Failed to validate certificates for x");
  ASSERT_TRUE(said.err());
  EXPECT_EQ(said.err()->message(),
            "安装器连不上 Forge 的服务器（证书校验没过），什么都没装就退出了");
  said.line("The server installed successfully");
  EXPECT_TRUE(said.success);
  EXPECT_FALSE(said.err());
}

TEST(LocateLaunchTarget, FindsArgumentFilesThenOldForgeJars) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  } cases[] = {
      {{"libraries/net/neoforged/neoforge/21.1.77/win_args.txt"},
       "args:libraries/net/neoforged/neoforge/21.1.77/win_args.txt"},
      {{"libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt",
        "libraries/net/minecraftforge/forge/1.20.1-47.1.0/win_args.txt",
        "libraries/net/neoforged/neoforge/21.1.77/win_args.txt"},
       "args:libraries/net/minecraftforge/forge/1.20.1-47.1.0/win_args.txt"},
      {{"libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt",
        "forge-1.12.2-14.23.5.2859.jar", "forge-1.12.2-14.23.5.2859-installer.jar"},
       "jar:forge-1.12.2-14.23.5.2859.jar"},
      {{"forge-1.16.5-36.2.39-installer.jar", "minecraft_server.1.16.5.jar"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    // Only the file names matter to locateLaunchTarget; the contents are placeholders.
    for (const auto& f : c.files) dir.Write(f, "x");
    auto got = locateLaunchTarget(dir.path().string());
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "安装器未生成可识别的服务端启动文件，请查看服务器文件夹中的 installer.log");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Runs the fake installer jar (copied into a server folder as `installer`) by a script.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(th::testing::FakeInstallerJar(), dir_ / "forge-1.20.1-47.2.0-installer.jar");
    task_ = tasks_.New("安装", {"安装服务端"}).task;
  }
  Status Run(std::string_view script, InstallerRun run = {}) {
    dir_.Write("fake-installer.txt", script);
    // A short pause between attempts keeps the retry tests fast.
    run.retry_pause = 10ms;
    return runInstaller({}, *task_, run, th::testing::FakeServerJava(), dir_.path().string(),
                        "forge-1.20.1-47.2.0-installer.jar");
  }
  std::vector<std::string> Log() const { return task_->Snapshot().log; }
  int Count(std::string_view line) const {
    auto log = Log();
    return static_cast<int>(std::count(log.begin(), log.end(), line));
  }

  TempDir dir_;
  tasks::Manager tasks_;
  std::shared_ptr<tasks::Task> task_;
};

TEST_F(InstallerTest, RetriesAfterAFailureAndLogsTheOutput) {
  Status st =
      Run("say Downloading https://maven.example.net/x.jar\n"
          "err java.net.ConnectException: Connection refused\n"
          "err Caused by: java.net.UnknownHostException: maven.example.net\n"
          "exit 3\n"
          "---\n"
          "install forge 1.20.1-47.2.0\n"
          "say The server installed successfully, you should now be able to run the file\n",
          InstallerRun{.mirror_maven = "https://mirror.example/maven/"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Count("安装器第 2 次重试（多为瞬时网络问题，已下载的库会被复用）..."), 1);
  EXPECT_EQ(Count("[安装器] java.net.ConnectException: Connection refused"), 1);
  EXPECT_EQ(
      Count("[安装器] The server installed successfully, you should now be able to run the file"),
      1);
  EXPECT_EQ(
      Count("⚠ 安装器正常退出了，但没有看到它说安装成功。服务器开不起来的话，删掉这台重新建一次"),
      0);
  // One note for the exception of the first run, one for the retry.
  auto net = task_->Snapshot().net;
  ASSERT_TRUE(net);
  EXPECT_EQ(net->count, 2);
  EXPECT_EQ(net->what, "安装器出错退出，第 2 次重试");
  // The args file holds each run's arguments followed by ---, and there are two runs here.
  const std::string one = "--installServer\n.\n--mirror\nhttps://mirror.example/maven/\n---\n";
  EXPECT_EQ(dir_.Read("fake-installer.args"), one + one);
  EXPECT_EQ(*locateLaunchTarget(dir_.path().string()),
            "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt");
}

TEST_F(InstallerTest, NoMirrorForTheOfficialSourceAndACleanExitWithoutSuccessPasses) {
  // Without a mirror, no --mirror arguments are passed. A clean exit with no success line still
  // passes, but logs the warning once.
  ASSERT_TRUE(Run("say nothing to see\n").ok());
  EXPECT_EQ(dir_.Read("fake-installer.args"), "--installServer\n.\n---\n");
  EXPECT_EQ(
      Count("⚠ 安装器正常退出了，但没有看到它说安装成功。服务器开不起来的话，删掉这台重新建一次"),
      1);
}

TEST_F(InstallerTest, CertificateFailuresFailEveryAttempt) {
  // A certificate failure fails every attempt, and the count file shows all three runs were made.
  Status st = Run("say ERROR: Failed to validate certificates\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(
      st.error().message(),
      "安装器多次运行失败：安装器连不上 Forge 的服务器（证书校验没过），什么都没装就退出了。"
      "请查看服务器文件夹里的 installer.jar.log，或在「设置 → 下载与网络」中切换下载源后重试。");
  EXPECT_EQ(dir_.Read("fake-installer.count"), "3");
}

TEST_F(InstallerTest, ExitCodesAndCutOutputDecideByTheCode) {
  // Exit code 2 fails the run even though a success line was printed.
  Status st = Run("say installed successfully\nexit 2\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "安装器多次运行失败：安装器退出异常: exit status 2。请查看服务器文件夹里的 "
            "installer.jar.log，或在「设置 → 下载与网络」中切换下载源后重试。");

  // A line past 1 MiB stops the reading: the certificate line after it is not seen and
  // the clean exit decides.
  fs::remove(dir_ / "fake-installer.count");
  // 1,100,000 bytes is more than 1 MiB (1,048,576), so reading stops and the certificate line
  // after it is never parsed. Exit 0 passes after one run.
  ASSERT_TRUE(Run("long 1100000\nsay Failed to validate certificates\n").ok());
  EXPECT_EQ(Count("⚠ 安装器的输出没有读完（有一行超过了 1 MiB），装没装成只能看它的退出码"), 1);
  EXPECT_EQ(dir_.Read("fake-installer.count"), "1");
}

TEST_F(InstallerTest, TheAttemptLimitKillsTheInstaller) {
  // With a 300ms limit, the message reports 0 minutes, since 300ms is less than one whole minute.
  InstallerRun run{.attempt_limit = 300ms};
  Status st = Run("say waiting\nsleep 60000\n", run);
  ASSERT_FALSE(st.ok());
  // Killed at the limit (not after the installer's minute), all three attempts.
  EXPECT_NE(st.error().message().find("安装器退出异常: 运行超过 0 分钟，已被结束"),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ(Count("安装器第 3 次重试（多为瞬时网络问题，已下载的库会被复用）..."), 1);
}

TEST_F(InstallerTest, AStoppedTaskEndsWithoutMoreAttempts) {
  std::stop_source stop;
  dir_.Write("fake-installer.txt", "sleep 60000\n");
  // The stop request comes 200ms in, while the first run is sleeping. The run ends with
  // ErrCanceled and no retry is started.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  Status st = runInstaller(stop.get_token(), *task_, InstallerRun{}, th::testing::FakeServerJava(),
                           dir_.path().string(), "forge-1.20.1-47.2.0-installer.jar");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_EQ(Count("安装器第 2 次重试（多为瞬时网络问题，已下载的库会被复用）..."), 0);
}

TEST_F(InstallerTest, AMissingJavaCannotStart) {
  // A Java path that does not exist fails at launch with the cannot-start prefix.
  Status st = runInstallerOnce({}, *task_, InstallerRun{}, (dir_ / "no-java").string(),
                               dir_.path().string(), "x.jar");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("无法启动安装器: ")) << st.error().message();
}

}  // namespace
}  // namespace th::inst
