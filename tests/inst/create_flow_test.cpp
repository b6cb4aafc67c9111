/*
 * Exercises whole server creations through Manager::CreateAsync against fake download, metadata
 * and installer services, then checks each finished task's steps and log, the files in the server
 * folder, the saved Settings and the download cache. CreateTest points the app's paths at a
 * temporary root and builds the Manager from CreateFakes, with majors_ recording which Java major
 * versions a creation asked for. Create starts a task and polls its snapshot until it has ended,
 * and StartsAndStops takes a created server through Start and Stop by polling its status. The
 * log4j tests at the end call the mitigation helpers directly on a bare task, with no creation
 * around them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/config.h"
#include "app/paths.h"
#include "events/bus.h"
#include "inst/create_fixture.h"
#include "inst/fake_run.h"
#include "inst/launch.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "inst/temp_dir.h"
#include "procutil/console.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::inst {
namespace {

using testing::TempDir;
using testsupport::Eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // InitAt must come before the sources and the Manager are built, so that every servers and
    // cache path the tests inspect resolves under root_.
    ASSERT_TRUE(app::InitAt(root_.path().string()).ok());
    testing::SetSource("official");
    sources_ = fakes_.MakeSources();
    // majors_ is shared with the fake options, so a test can read back the Java majors a creation
    // requested, for example {17} for 1.20.4.
    m_ = std::make_unique<Manager>(testing::FakeManagerOptions(&bus_, sources_.get(), majors_));
  }

  // Each request gets a free port so that servers started in different tests do not collide, and
  // EULA is set so the EULA check passes by default.
  CreateReq Req(std::string name, std::string core, std::string mc, std::string build = "") {
    return CreateReq{.Name = std::move(name),
                     .Core = std::move(core),
                     .MC = std::move(mc),
                     .Build = std::move(build),
                     .Port = testsupport::FreePort(),
                     .EULA = true};
  }
  // Starts the creation and waits until its task has ended.
  tasks::Snapshot Create(const CreateReq& req) {
    auto id = m_->CreateAsync(req);
    // A request refused at validation yields an error here, before any task exists; the message is
    // printed so the cause shows up in the test output.
    EXPECT_TRUE(id.ok()) << id.error().message();
    // An empty snapshot is returned on refusal; the EXPECT above has already recorded the failure.
    if (!id) return {};
    auto task = m_->Tasks().Get(*id);
    // A 60s timeout is reported as a failure, but the snapshot is still returned so the checks
    // that follow can print its log.
    EXPECT_TRUE(Eventually([&] { return task->Snapshot().ended; }, 60s));
    return task->Snapshot();
  }
  static bool AllDone(const tasks::Snapshot& s) {
    // A complete creation has exactly six steps, and every one of them must be kDone.
    if (s.steps.size() != 6) return false;
    for (const auto& step : s.steps) {
      if (step.status != tasks::kDone) return false;
    }
    return true;
  }
  static bool Logged(const tasks::Snapshot& s, std::string_view line) {
    // Matches a whole log line exactly, not a substring of one.
    return std::find(s.log.begin(), s.log.end(), line) != s.log.end();
  }
  std::string Servers() const { return (root_ / "servers").string(); }
  // Starts the server and waits for its ready line, then stops it.
  void StartsAndStops(const std::string& name) {
    // The instance is taken before Start so its Status can be polled. If it never reaches running,
    // its console lines are printed.
    auto in = *m_->Get(name);
    ASSERT_TRUE(m_->Start(name).ok());
    EXPECT_TRUE(Eventually([&] { return in->Status() == "running"; }, 30s))
        << util::Join(in->Console->Lines(), "\n");
    ASSERT_TRUE(m_->Stop(name).ok());
    EXPECT_TRUE(Eventually([&] { return in->Status() == "stopped"; }, 30s));
  }

  // Members are destroyed in reverse order of declaration, so the temporary root outlives the
  // Manager, the bus and the fakes that use it.
  TempDir root_;
  testing::CreateFakes fakes_;
  std::unique_ptr<mcsrc::Sources> sources_;
  std::shared_ptr<std::vector<int>> majors_ = std::make_shared<std::vector<int>>();
  events::Bus bus_;
  std::unique_ptr<Manager> m_;  // last: its threads end first
};

TEST_F(CreateTest, VanillaBecomesAServerThatRuns) {
  // The surrounding spaces are trimmed from the server name. Its folder is the slug, with spaces
  // and dots turned into dashes.
  CreateReq req = Req(" My Server 1.20 ", "vanilla", "1.20.4");
  auto snap = Create(req);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_TRUE(AllDone(snap));
  EXPECT_EQ(snap.title, "创建服务器 My Server 1.20（vanilla 1.20.4）");
  EXPECT_EQ(snap.result, "My Server 1.20");
  EXPECT_TRUE(Logged(snap, "MC 1.20.4 需要 Java 17（来自官方元数据）"));
  EXPECT_TRUE(Logged(snap, "该核心无需安装步骤，跳过"));
  EXPECT_TRUE(Logged(snap, "服务器创建完成 ✔"));
  // The Java major comes from the version metadata and is requested exactly once.
  EXPECT_EQ(*majors_, std::vector<int>{17});

  fs::path dir = Servers() + "/My-Server-1-20";
  for (const char* f :
       {"server.jar", "eula.txt", "server.properties", "run.bat", "run.sh", "instance.json"}) {
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  }
  // eula.txt is written only because the request sets EULA.
  EXPECT_EQ(
      *util::ReadFile(dir / "eula.txt"),
      "# 用户已在 Tarnhold 中确认同意 Minecraft EULA (https://aka.ms/MinecraftEULA)\neula=true\n");
  auto props = LoadProps(dir / "server.properties");
  ASSERT_TRUE(props.ok());
  // server-port carries the free port that Req picked for this request.
  EXPECT_EQ(props->Get("server-port"), std::to_string(req.Port));
  EXPECT_EQ(props->Get("online-mode"), "false");
  EXPECT_EQ(props->Get("allow-flight"), "false");
  EXPECT_EQ(props->Get("enforce-secure-profile"), "false");  // offline and 1.19 or newer
  EXPECT_EQ(props->Get("motd"), "Tarnhold 服务器");
  // Properties the request leaves unset, such as difficulty, are not written at all.
  EXPECT_FALSE(props->Get("difficulty"));
  EXPECT_NE(util::ReadFile(dir / "server.properties")->find("motd=Tarnhold \\u670d\\u52a1\\u5668"),
            std::string::npos);
  // The cached copy stays for the next server.
  EXPECT_TRUE(fs::exists(fs::path(app::CacheDir()) / "vanilla/1.20.4/server.jar"));

  auto in = m_->Get("My Server 1.20");
  ASSERT_TRUE(in.ok());
  Settings s = (*in)->SettingsSnapshot();
  // A vanilla core launches its jar directly, with default memory of 2048 MB max and 1024 MB
  // initial.
  EXPECT_EQ(s.LaunchTarget, "jar:server.jar");
  EXPECT_EQ(s.JavaMajor, 17);
  EXPECT_EQ(s.JavaPath, th::testing::FakeServerJava());
  EXPECT_EQ(s.XmxMB, 2048);
  EXPECT_EQ(s.XmsMB, 1024);
  EXPECT_TRUE(s.ExtraJVM.empty());
  EXPECT_NE(s.CreatedAt, util::SysTime{});
  Settings saved;
  // readSettings reads instance.json from the folder, which confirms the settings were persisted
  // and not only kept in memory.
  ASSERT_TRUE(readSettings(dir, &saved).ok());
  EXPECT_EQ(saved.Name, "My Server 1.20");

  // The reservation is gone, the name is now taken by the server.
  CreateReq again = Req("My Server 1.20", "vanilla", "1.20.4");
  // A duplicate name is refused by CreateAsync itself, so no task is created for it.
  EXPECT_EQ(m_->CreateAsync(again).error().message(), "已有同名的服务器「My Server 1.20」");
  StartsAndStops("My Server 1.20");

  // A second server of the same version is copied from the cache.
  auto second = Create(Req("second", "vanilla", "1.20.4"));
  EXPECT_EQ(second.error, "");
  // One GET across two creations shows that the second jar came from the cache.
  EXPECT_EQ(fakes_.files.Count("GET", "/server/1.20.4/server.jar"), 1u);
}

TEST_F(CreateTest, ForgeRunsItsInstallerAndStartsFromItsArgumentFile) {
  fakes_.ServeForge("1.16.5", "36.2.39");
  fs::create_directories(Servers());
  // The fake installer reads its script from the servers folder. This script needs the vanilla jar
  // already in place, installs the build and prints the success line.
  std::ofstream(Servers() + "/fake-installer.txt") << "need minecraft_server.1.16.5.jar\n"
                                                      "install forge 1.16.5-36.2.39\n"
                                                      "say The server installed successfully\n";
  CreateReq req = Req("forge one", "forge", "1.16.5", "36.2.39");
  // Online mode on means enforce-secure-profile is left out of the file, unlike the offline 1.20.4
  // server above.
  req.OnlineMode = true;
  req.MOTD = "欢迎";
  req.Difficulty = "hard";
  req.Gamemode = "creative";
  auto snap = Create(req);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_TRUE(AllDone(snap));
  EXPECT_TRUE(Logged(snap, "预放置原版服务端（加速安装器）"));
  EXPECT_TRUE(Logged(snap, "已启用 log4shell 漏洞缓解（Mojang 官方方案）"));
  EXPECT_TRUE(Logged(
      snap, "启动目标: args:libraries/net/minecraftforge/forge/1.16.5-36.2.39/win_args.txt"));

  fs::path dir = Servers() + "/forge-one";
  // The vanilla jar placed before the installer ran stays in the folder.
  EXPECT_TRUE(fs::exists(dir / "minecraft_server.1.16.5.jar"));
  EXPECT_FALSE(fs::exists(dir / "forge-1.16.5-36.2.39-installer.jar"));  // removed after the run
  EXPECT_TRUE(fs::exists(dir / "user_jvm_args.txt"));
  EXPECT_EQ(*util::ReadFile(dir / "log4j2_112-116.xml"), fakes_.log4j);
  auto props = LoadProps(dir / "server.properties");
  EXPECT_EQ(props->Get("online-mode"), "true");
  EXPECT_FALSE(props->Get("enforce-secure-profile"));
  EXPECT_EQ(props->Get("motd"), "欢迎");
  EXPECT_EQ(props->Get("difficulty"), "hard");
  EXPECT_EQ(props->Get("gamemode"), "creative");

  Settings s = (*m_->Get("forge one"))->SettingsSnapshot();
  EXPECT_EQ(s.Build, "36.2.39");
  // 1.16.5 resolves to Java 8.
  EXPECT_EQ(s.JavaMajor, 8);
  EXPECT_EQ(s.LaunchTarget, "args:libraries/net/minecraftforge/forge/1.16.5-36.2.39/win_args.txt");
  // 1.16.5 gets both log4j flags, and log4j2_112-116.xml is copied into the folder.
  EXPECT_EQ(s.ExtraJVM,
            (std::vector<std::string>{std::string(kNoLookupsFlag), std::string(kLog4jConfigFlag)}));
  StartsAndStops("forge one");  // through the argument file the installer wrote for this platform
}

TEST_F(CreateTest, AFailedCreationLeavesOnlyTheCache) {
  fakes_.ServeForge("1.20.1", "47.2.0");
  fs::create_directories(Servers());
  // Every installer run exits with 1, so all attempts fail and the error reports the repeated
  // failure.
  std::ofstream(Servers() + "/fake-installer.txt") << "say broken\nexit 1\n";
  auto snap = Create(Req("broken", "forge", "1.20.1", "47.2.0"));
  EXPECT_TRUE(snap.error.starts_with("安装器多次运行失败：安装器退出异常: exit status 1。"))
      << snap.error;
  // Step index 3 is where the installer runs, and it is the step marked kError.
  EXPECT_EQ(snap.steps[3].status, tasks::kError);
  EXPECT_TRUE(Logged(snap, "❌ " + snap.error));
  // A failed creation removes its folder and registers nothing, but the downloaded installer stays
  // in the cache.
  EXPECT_FALSE(fs::exists(Servers() + "/broken"));
  EXPECT_TRUE(m_->List().empty());
  EXPECT_TRUE(fs::exists(fs::path(app::CacheDir()) / "forge/forge-1.20.1-47.2.0-installer.jar"));
  // 1.20.1 gets no official jar before its installer.
  EXPECT_FALSE(Logged(snap, "预放置原版服务端（加速安装器）"));

  // Nothing is reserved any more; the retry reuses the cached installer.
  std::ofstream(Servers() + "/fake-installer.txt") << "install forge 1.20.1-47.2.0\n";
  // The name reservation was released on failure, so the same name is accepted again. A maven GET
  // count of 1 shows the cached installer was reused.
  auto retry = Create(Req("broken", "forge", "1.20.1", "47.2.0"));
  EXPECT_EQ(retry.error, "");
  EXPECT_EQ(fakes_.forge_maven.Count("GET", fakes_.ForgePath("1.20.1", "47.2.0")), 1u);
  EXPECT_EQ((*m_->Get("broken"))->Dir, Servers() + "/broken");
}

TEST_F(CreateTest, ParallelCreationsShareOneDownload) {
  // The first download is slow: the second creation waits for it and then copies.
  fakes_.files.Script(
      "/server/1.20.4/server.jar",
      {testsupport::Reply{.body = fakes_.server_jar, .stall = 300ms, .stall_after = 1000}});
  std::vector<std::string> ids;
  for (const char* name : {"p1", "p2", "p3"}) {
    auto id = m_->CreateAsync(Req(name, "vanilla", "1.20.4"));
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  for (const auto& id : ids) {
    auto task = m_->Tasks().Get(id);
    ASSERT_TRUE(Eventually([&] { return task->Snapshot().ended; }, 60s));
    EXPECT_EQ(task->Snapshot().error, "");
  }
  // Three creations of one version made a single request for the jar.
  EXPECT_EQ(fakes_.files.Count("GET", "/server/1.20.4/server.jar"), 1u);
  EXPECT_EQ(m_->List().size(), 3u);
}

TEST_F(CreateTest, AProxyNeedsNoVersionFileEULAOrProperties) {
  fakes_.ServeVelocity("3.3.0");
  CreateReq req = Req("proxy", "velocity", "3.3.0");
  // A proxy core is accepted without EULA consent.
  req.EULA = false;
  auto snap = Create(req);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_TRUE(Logged(snap, "代理端 velocity 使用 Java 21"));
  EXPECT_TRUE(Logged(
      snap,
      "代理端无需 EULA 与 server.properties，首次启动后在服务器文件夹里编辑它自带的配置文件"));
  // No metadata requests are made, because a proxy's Java major is fixed at 21 rather than looked
  // up.
  EXPECT_EQ(fakes_.meta.Count("GET"), 0u);
  EXPECT_EQ(*majors_, std::vector<int>{21});
  fs::path dir = Servers() + "/proxy";
  EXPECT_TRUE(fs::exists(dir / "server.jar"));
  EXPECT_FALSE(fs::exists(dir / "eula.txt"));
  EXPECT_FALSE(fs::exists(dir / "server.properties"));
  EXPECT_TRUE(fs::exists(fs::path(app::CacheDir()) / "velocity/velocity-3.3.0-5.jar"));
  Settings s = (*m_->Get("proxy"))->SettingsSnapshot();
  EXPECT_EQ(s.LaunchTarget, "jar:server.jar");
  EXPECT_EQ(s.JavaMajor, 21);
  EXPECT_TRUE(s.ExtraJVM.empty());
}

TEST_F(CreateTest, ControlCharactersInPropertiesAreRefusedBeforeTheTask) {
  CreateReq req = Req("x", "vanilla", "1.20.4");
  // A newline here would start a new key=value line in server.properties, so the request is
  // refused synchronously.
  req.MOTD = "hi\nlevel-name=../../evil";
  EXPECT_EQ(m_->CreateAsync(req).error().message(),
            "配置项 motd 的值里不能有换行、制表符这类控制字符");
  req.MOTD.clear();
  req.Gamemode = "creative\r";
  EXPECT_EQ(m_->CreateAsync(req).error().message(),
            "配置项 gamemode 的值里不能有换行、制表符这类控制字符");
  // Both refusals happen before any task is created.
  EXPECT_TRUE(m_->Tasks().List().empty());
}

TEST_F(CreateTest, UnknownVersionsFailInTheFirstStep) {
  // An unknown version fails in step 0, before any folder is made.
  auto snap = Create(Req("v", "vanilla", "9.9.9"));
  EXPECT_EQ(snap.error, "未知的 Minecraft 版本: 9.9.9");
  EXPECT_EQ(snap.steps[0].status, tasks::kError);
  EXPECT_FALSE(fs::exists(Servers() + "/v"));
}

// ---- Log4j mitigation by game version ----

TEST_F(CreateTest, Log4jFlagsAndFileFollowTheVersion) {
  // A bare task is used only to collect the log lines the helpers write.
  auto task = m_->Tasks().New("log4j", {"x"}).task;
  struct Case {
    std::string mc;
    std::vector<std::string> flags;
    bool file;
  } cases[] = {
      {"1.16.5", {std::string(kNoLookupsFlag), std::string(kLog4jConfigFlag)}, true},
      {"1.12.2", {std::string(kNoLookupsFlag), std::string(kLog4jConfigFlag)}, true},
      {"1.17.1", {std::string(kNoLookupsFlag)}, false},
      {"1.18.1", {}, false},
      {"1.20.4", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mc);
    // Each case gets its own folder, so one case's file cannot satisfy the check of the next.
    TempDir dir;
    Settings s{.Name = "x",
               .Core = "paper",
               .MC = c.mc,
               .ExtraJVM = {"-Xss2M", std::string(kNoLookupsFlag)}};
    ASSERT_TRUE(m_->ApplyLog4jMitigation({}, *task, s, dir.path().string()).ok());
    std::vector<std::string> want = {"-Xss2M", std::string(kNoLookupsFlag)};
    // The two existing entries are kept in order, NoLookups is not duplicated, and the config flag
    // is appended only where the case needs the file. Versions from 1.18.1 keep the entries
    // unchanged, since the helper adds flags but does not remove them here.
    if (c.flags.size() == 2) want.push_back(std::string(kLog4jConfigFlag));
    EXPECT_EQ(s.ExtraJVM, want);  // the flag already there stays once, in its place
    EXPECT_EQ(fs::exists(dir / "log4j2_112-116.xml"), c.file);
    if (c.file) {
      // The written file must hash, with SHA-1, to the digest the sources publish for it.
      EXPECT_EQ(util::HashHex(util::Digest::kSHA1, dir.Read("log4j2_112-116.xml")),
                sources_->endpoints().log4j_config_sha1);
    }
    // Starting from empty settings, the result is exactly the case's flag list.
    Settings fresh{.MC = c.mc};
    ASSERT_TRUE(m_->applyLog4jMitigation({}, *task, fresh, dir.path().string()).ok());
    EXPECT_EQ(fresh.ExtraJVM, c.flags);
  }
  // An unlisted version counts as older than both bounds.
  TempDir other;
  // An unparsable version is treated as older than both bounds, so it gets both flags.
  Settings unlisted{.MC = "0.30c"};
  ASSERT_TRUE(m_->applyLog4jMitigation({}, *task, unlisted, other.path().string()).ok());
  EXPECT_EQ(unlisted.ExtraJVM.size(), 2u);
}

TEST_F(CreateTest, AFailedLog4jDownloadKeepsOnlyTheNoLookupsFlag) {
  auto task = m_->Tasks().New("log4j", {"x"}).task;
  // With the config object answering 404, the version still gets NoLookups but not the config
  // flag, and one warning line is logged.
  fakes_.download.Status(
      "/v1/objects/" + sources_->endpoints().log4j_config_sha1 + "/log4j2_112-116.xml", 404);
  TempDir dir;
  Settings s{.MC = "1.16.5"};
  ASSERT_TRUE(m_->applyLog4jMitigation({}, *task, s, dir.path().string()).ok());
  EXPECT_EQ(s.ExtraJVM, std::vector<std::string>{std::string(kNoLookupsFlag)});
  EXPECT_FALSE(fs::exists(dir / "log4j2_112-116.xml"));
  auto log = task->Snapshot().log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("log4j 防护配置下载失败（不影响开服，仅安全性降低）: ")) << log[0];

  // A file that is not the official one is replaced, or reported when that fails.
  dir.Write("log4j2_112-116.xml", std::string(300, 'x'));
  Settings flagged{.MC = "1.16.5", .ExtraJVM = {std::string(kLog4jConfigFlag)}};
  m_->restoreLog4jXML({}, *task, flagged, dir.path().string());
  EXPECT_TRUE(task->Snapshot().log.back().starts_with("⚠ 没能确认 log4j 防护配置是官方的那一份（"));
  fakes_.download.Serve(
      "/v1/objects/" + sources_->endpoints().log4j_config_sha1 + "/log4j2_112-116.xml",
      fakes_.log4j);
  m_->restoreLog4jXML({}, *task, flagged, dir.path().string());
  EXPECT_EQ(dir.Read("log4j2_112-116.xml"), fakes_.log4j);

  // IsLog4jFlag matches exact flag text: the upper-case TRUE variant is not recognised.
  EXPECT_TRUE(IsLog4jFlag("-Dlog4j2.formatMsgNoLookups=true"));
  EXPECT_TRUE(IsLog4jFlag("-Dlog4j.configurationFile=log4j2_112-116.xml"));
  EXPECT_FALSE(IsLog4jFlag("-Dlog4j2.formatMsgNoLookups=TRUE"));
}

}  // namespace
}  // namespace th::inst
