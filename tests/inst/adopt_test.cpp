/*
 * Tests adopting an existing server folder into the Manager. It covers checkAdoptDir's folder
 * rules, ScanAdopt's proposed name, AdoptAsync's request checks, and the adoption task end to end,
 * including starting the adopted server. The fixture puts the app data root inside a temporary
 * folder and builds fake download sources and a Manager. Adopt waits for each adoption task to end
 * and returns its snapshot. Tree records a folder's files, modes and links so that a failed
 * adoption can be compared with the state before it. snapshotFiles, backupOnce, launchFile and
 * overlapErr are tested on their own at the end.
 */
#include "inst/adopt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/config.h"
#include "app/paths.h"
#include "events/bus.h"
#include "inst/adopt_scan.h"
#include "inst/create_files.h"
#include "inst/create_fixture.h"
#include "inst/instance.h"
#include "inst/jar_fixture.h"
#include "inst/launch.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "procutil/console.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {
namespace {

using testing::TempDir;
using testsupport::Eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Argument file of the loader layout, used as the args: target in the rollback test.
constexpr char kNeoArgs[] = "libraries/net/neoforged/neoforge/20.4.80/win_args.txt";

// Every file under `dir` with its permission bits and bytes (folders as "<dir>").
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Links are checked before is_directory, which would follow them. A link, dangling or not, is
    // therefore recorded by its target text and never entered.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      // Octal mode followed by the bytes, so a change of mode and a change of content both show as
      // a difference.
      const auto perms = static_cast<unsigned>(it->status().permissions());
      out[rel] = fmt::format("{:o} {}", perms, *util::ReadFile(it->path()));
    }
  }
  return out;
}

class AdoptTest : public ::testing::Test {
 protected:
  // InitAt places the data dir under root_. The tests read majors_ afterwards to see which Java
  // majors an adoption asked for.
  void SetUp() override {
    ASSERT_TRUE(app::InitAt((root_ / "data").string()).ok());
    testing::SetSource("official");
    sources_ = fakes_.MakeSources();
    m_ = std::make_unique<Manager>(testing::FakeManagerOptions(&bus_, sources_.get(), majors_));
  }

  // A folder outside the data root holding the fake game server as `jar`.
  fs::path ServerFolder(const std::string& rel, const std::string& jar = "server.jar") {
    fs::path dir = root_ / rel;
    fs::create_directories(dir);
    fs::copy_file(th::testing::FakeServerJar(), dir / jar);
    // A free port keeps the adopted server from clashing with anything else listening when the
    // test starts it.
    std::ofstream(dir / "server.properties")
        << "server-port=" << testsupport::FreePort() << "\nlevel-name=world\n";
    return dir;
  }
  AdoptReq Req(const fs::path& dir, std::string name, std::string core, std::string mc,
               std::string target = "jar:server.jar") {
    return AdoptReq{.Dir = dir.string(),
                    .Name = std::move(name),
                    .Core = std::move(core),
                    .MC = std::move(mc),
                    .LaunchTarget = std::move(target),
                    .EULA = true};
  }
  // Starts the adoption and waits until its task has ended.
  tasks::Snapshot Adopt(const AdoptReq& req) {
    auto id = m_->AdoptAsync(req);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id) return {};
    auto task = m_->Tasks().Get(*id);
    // Waits up to 60 s for the task to end. When no id was returned, an empty snapshot comes back
    // so that later checks fail instead of dereferencing.
    EXPECT_TRUE(Eventually([&] { return task->Snapshot().ended; }, 60s));
    return task->Snapshot();
  }
  // Gives AdoptAsync's immediate error text, or "<started>" if it accepted the request, so
  // refusals can be compared as strings in a table.
  std::string Refusal(const AdoptReq& req) {
    auto id = m_->AdoptAsync(req);
    return id ? std::string("<started>") : id.error().message();
  }
  static bool Logged(const tasks::Snapshot& s, std::string_view line) {
    return std::find(s.log.begin(), s.log.end(), line) != s.log.end();
  }
  // Whether the name and the folder can be reserved (and releases them again).
  bool Free(const std::string& name, const fs::path& dir) {
    // Reserve claims the name and the folder together, so a clash on either makes it fail.
    auto r = m_->Reserve(name, dir.string());
    if (r) m_->Release(*r);
    return r.ok();
  }

  TempDir root_;
  testing::CreateFakes fakes_;
  std::unique_ptr<mcsrc::Sources> sources_;
  std::shared_ptr<std::vector<int>> majors_ = std::make_shared<std::vector<int>>();
  events::Bus bus_;
  std::unique_ptr<Manager> m_;  // last: its threads end first
};

// Sets up a listed server farm/one, a symlink to it, data-root subfolders, a backup root list with
// an empty entry, and a servers dir. Refused paths include the data root and its ancestors, the
// program's runtime and cache folders, folders under a backup root, and the servers dir itself.
// Also refused are a listed folder (even through a link) and any folder inside or around one. A
// server inside the servers dir is accepted.
TEST_F(AdoptTest, FolderRules) {
  fs::path listed = ServerFolder("farm/one");
  ASSERT_TRUE(m_->FinalizeCreate(listed.string(), Settings{.Name = "一号",
                                                           .Core = "vanilla",
                                                           .MC = "1.20.4",
                                                           .JavaPath = "java",
                                                           .XmxMB = 1024,
                                                           .LaunchTarget = "jar:server.jar"})
                  .ok());
  fs::create_directories(root_ / "farm/one/sub");
  fs::create_directories(root_ / "farm/two");
  fs::create_directory_symlink(listed, root_ / "link-to-one");
  fs::create_directories(root_ / "data/runtimes/java-17");
  fs::create_directories(root_ / "data/cache/import");
  fs::create_directories(root_ / "bk/inside");
  fs::create_directories(root_ / "hold/servers/mine");
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
                c.backupRoots = {"", (root_ / "bk").string()};
                c.serversDir = (root_ / "hold/servers").string();
                return Ok();
              }).ok());
  const std::string data = app::DataDir();

  struct Case {
    std::string dir, error;
  };
  for (const auto& c : std::vector<Case>{
           {"  ", "请先选择服务器所在的文件夹"},
           {"relative/x", "请填完整的路径（如 /home/你的用户名/MyServer）"},
           {(root_ / "missing").string(), "找不到这个文件夹：" + (root_ / "missing").string()},
           {"/", "不能选整个磁盘，请选服务器所在的那个文件夹"},
           {data,
            "不能选 Tarnhold 自己的程序文件夹（或它的上层）。服务器和 tarnhold "
            "放在同一个文件夹里的话，请先把 tarnhold 挪到一个单独的文件夹"},
           {root_.path().string(),
            "不能选 Tarnhold 自己的程序文件夹（或它的上层）。服务器和 tarnhold "
            "放在同一个文件夹里的话，请先把 tarnhold 挪到一个单独的文件夹"},
           {data + "/runtimes/java-17",
            "这个文件夹是 Tarnhold 自己用的（" + app::RuntimesDir() + "），不能当服务器接管"},
           {data + "/cache/import/",
            "这个文件夹是 Tarnhold 自己用的（" + app::CacheDir() + "），不能当服务器接管"},
           {(root_ / "bk/inside").string(), "这个文件夹和 Tarnhold 的备份文件夹（" +
                                                (root_ / "bk").string() +
                                                "）叠在一起了，不能当服务器接管"},
           {(root_ / "hold").string(),
            "这是存放服务器的总文件夹，请选到里面具体那一台服务器的文件夹"},
           {(root_ / "link-to-one").string(), "这个文件夹已经在列表里了，就是「一号」"},
           {(root_ / "farm/one/sub").string(),
            "这个文件夹在服务器「一号」的文件夹里面，不能单独接管"},
           {(root_ / "farm").string(),
            "这个文件夹里面还放着服务器「一号」，请选到具体那一台服务器的文件夹"},
           {(root_ / "farm/two").string(), ""},
           {(root_ / "hold/servers/mine").string(), ""},
           {" " + (root_ / "farm/two/../two/").string() + " ", ""},
       }) {
    SCOPED_TRACE(c.dir);
    auto got = m_->checkAdoptDir(c.dir);
    // An empty string means the folder was accepted; an accepted path comes back trimmed and
    // cleaned, so " <root>/farm/two/../two/ " gives <root>/farm/two.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
    if (got) {
      EXPECT_EQ(*got, util::CleanPath(util::TrimSpace(c.dir)));
    }
  }
}

// With Survival and Survival 2 reserved, the first free numbered name is Survival 3. Once 3 to 99
// are also taken there is no free number left, and the plain folder name comes back even though it
// is taken.
TEST_F(AdoptTest, ScanProposesAFreeName) {
  fs::path dir = ServerFolder("Survival");
  auto first = m_->ScanAdopt(dir.string());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Name, "Survival");

  auto held = m_->Reserve("Survival", (root_ / "elsewhere/0").string());
  ASSERT_TRUE(held.ok());
  auto held2 = m_->Reserve("Survival 2", (root_ / "elsewhere/2").string());
  ASSERT_TRUE(held2.ok());
  EXPECT_EQ(m_->ScanAdopt(dir.string())->Name, "Survival 3");
  for (int n = 3; n <= 99; ++n) {
    ASSERT_TRUE(m_->Reserve(fmt::format("Survival {}", n),
                            (root_ / fmt::format("elsewhere/{}", n)).string())
                    .ok());
  }
  EXPECT_EQ(m_->ScanAdopt(dir.string())->Name, "Survival");
}

// Each case changes one field of a valid request. Refusal must return that field's message, and
// Free shows that a refused request leaves no reservation behind. The rules include a Java major
// from 8 to 30, a Java path only together with a major, a path that is a real program, an offered
// target matched with exact case, and a Mohist path with no non-ASCII text.
TEST_F(AdoptTest, RequestChecks) {
  fs::path dir = ServerFolder("srv");
  fs::path mohist = ServerFolder("模组服");
  fs::path java_dir = root_ / "jdk/bin";
  fs::create_directories(java_dir / "java");  // a folder, not a program
  struct Case {
    std::string name;
    AdoptReq req;
    std::string error;
  };
  auto with = [&](auto change) {
    AdoptReq r = Req(dir, "好服", "vanilla", "1.20.4");
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"name", with([](AdoptReq& r) { r.Name = " "; }), "服务器名称需为 1~40 个字符"},
      {"core", with([](AdoptReq& r) { r.Core = "nope"; }), "请选择服务端的类型"},
      {"no version", with([](AdoptReq& r) { r.MC = "  "; }), "请填写版本号（如 1.20.1）"},
      {"quote in version", with([](AdoptReq& r) { r.MC = "1.20\""; }), "请填写版本号（如 1.20.1）"},
      {"long build", with([](AdoptReq& r) { r.Build = std::string(61, '1'); }), "构建版本不对"},
      {"java 31", with([](AdoptReq& r) { r.JavaMajor = 31; }), "Java 版本应在 8 到 30 之间"},
      {"java 7", with([](AdoptReq& r) { r.JavaMajor = 7; }), "Java 版本应在 8 到 30 之间"},
      {"path without major", with([](AdoptReq& r) { r.JavaPath = "/usr/bin/java"; }),
       "指定了 Java 的路径，还要写明它是哪个版本"},
      {"not a java", with([](AdoptReq& r) { r.JavaMajor = 17, r.JavaPath = "/usr/bin/python3"; }),
       "Java 的路径不对：/usr/bin/python3"},
      {"java folder",
       with([&](AdoptReq& r) { r.JavaMajor = 17, r.JavaPath = (java_dir / "java").string(); }),
       "找不到 Java：" + (java_dir / "java").string()},
      {"folder", with([&](AdoptReq& r) { r.Dir = "relative"; }),
       "请填完整的路径（如 /home/你的用户名/MyServer）"},
      {"unoffered target", with([](AdoptReq& r) { r.LaunchTarget = "jar:other.jar"; }),
       "选的启动文件不在这个文件夹里，请重新识别一次"},
      {"target in other case", with([](AdoptReq& r) { r.LaunchTarget = "jar:SERVER.jar"; }),
       "选的启动文件不在这个文件夹里，请重新识别一次"},
      {"eula", with([](AdoptReq& r) { r.EULA = false; }), "需要同意 Minecraft EULA 才能开服"},
      {"mohist path", with([&](AdoptReq& r) { r.Core = "mohist", r.Dir = mohist.string(); }),
       "Mohist / Banner 不能放在带中文的路径下（现在是 " + mohist.string() +
           "）。请把文件夹挪到纯英文路径下再接管"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(c.req), c.error);
    EXPECT_TRUE(Free("好服", dir));  // nothing stays reserved
  }

  auto held = m_->Reserve("好服", (root_ / "elsewhere").string());
  ASSERT_TRUE(held.ok());
  // A reservation of the same name for another folder blocks the request. So does a reservation of
  // the root folder, which is an ancestor of srv. No refusal creates a task.
  EXPECT_EQ(Refusal(Req(dir, "好服", "vanilla", "1.20.4")), "「好服」正在创建中，请稍候");
  m_->Release(*held);
  held = m_->Reserve("another", root_.path().string());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(Refusal(Req(dir, "好服", "vanilla", "1.20.4")),
            "这个文件夹（或它的上层、下层）正在新建或接管中，请稍候");
  m_->Release(*held);
  EXPECT_TRUE(m_->Tasks().List().empty());
}

// The scan reads -Xmx3G from run.bat as 3072 MB. Adoption ends with three done steps and keeps the
// original run.bat and run.sh as .before-tarnhold copies. It writes the program's own run.bat,
// removes the stale instance.json.bak, accepts the EULA and picks Java 17 from the metadata.
// Afterwards the folder is remembered and listed, and the server starts and stops.
TEST_F(AdoptTest, AdoptsInPlaceAndTheServerStarts) {
  fs::path dir = ServerFolder("My Old Server");
  std::ofstream(dir / "run.bat") << "@echo off\r\njava -Xmx3G -jar server.jar\r\n";
  std::ofstream(dir / "run.sh") << "#!/bin/sh\njava -jar server.jar\n";
  std::ofstream(dir / "instance.json.bak") << "{}";
  const std::string user_bat = *util::ReadFile(dir / "run.bat");

  auto scan = m_->ScanAdopt(dir.string());
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  EXPECT_EQ(scan->Name, "My Old Server");
  EXPECT_EQ(scan->XmxMB, 3072);
  AdoptReq req = Req(dir, scan->Name, "vanilla", "1.20.4");
  req.XmxMB = scan->XmxMB;
  tasks::Snapshot snap = Adopt(req);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_EQ(snap.title, "接管服务器 My Old Server（vanilla 1.20.4）");
  EXPECT_EQ(snap.kind, "adopt");
  EXPECT_EQ(snap.result, "My Old Server");
  ASSERT_EQ(snap.steps.size(), 3u);
  for (const auto& step : snap.steps) EXPECT_EQ(step.status, tasks::kDone);
  EXPECT_TRUE(Logged(snap, "启动方式：server.jar"));
  EXPECT_TRUE(Logged(snap, "MC 1.20.4 需要 Java 17（来自官方元数据）"));
  EXPECT_TRUE(Logged(snap, "已写入 eula.txt（你在上一步同意了 Minecraft EULA）"));
  EXPECT_TRUE(Logged(snap, "原来的 run.bat 另存为 run.before-tarnhold.bat"));
  EXPECT_TRUE(Logged(snap, "原来的 run.sh 另存为 run.before-tarnhold.sh"));
  EXPECT_TRUE(Logged(snap, "接管完成 ✔ 存档、模组、插件和配置文件都没有动"));
  EXPECT_EQ(*majors_, std::vector<int>{17});

  EXPECT_EQ(*util::ReadFile(dir / "run.before-tarnhold.bat"), user_bat);
  EXPECT_TRUE(IsOurRunBat(*util::ReadFile(dir / "run.bat")));
  EXPECT_FALSE(fs::exists(dir / "instance.json.bak"));
  EXPECT_TRUE(EULAAccepted(dir.string()));
  auto in = m_->Get("My Old Server");
  ASSERT_TRUE(in.ok());
  Settings s = (*in)->SettingsSnapshot();
  EXPECT_TRUE(s.Adopted);
  EXPECT_EQ(s.JavaMajor, 17);
  EXPECT_EQ(s.XmxMB, 3072);
  EXPECT_EQ(s.XmsMB, 1024);
  EXPECT_EQ(s.LaunchTarget, "jar:server.jar");
  EXPECT_EQ((*in)->Dir, dir.string());
  auto remembered = app::InstanceDirs();
  EXPECT_NE(std::find(remembered.begin(), remembered.end(), dir.string()), remembered.end());

  // Free again once the task ended; the folder itself is listed now.
  EXPECT_TRUE(Free("other", root_ / "else"));
  EXPECT_EQ(m_->checkAdoptDir(dir.string()).error().message(),
            "这个文件夹已经在列表里了，就是「My Old Server」");

  ASSERT_TRUE(m_->Start("My Old Server").ok());
  EXPECT_TRUE(Eventually([&] { return (*in)->Status() == "running"; }, 30s))
      << util::Join((*in)->Console->Lines(), "\n");
  ASSERT_TRUE(m_->Stop("My Old Server").ok());
  EXPECT_TRUE(Eventually([&] { return (*in)->Status() == "stopped"; }, 30s));
}

// Saved settings sit only in instance.json.bak. Adoption keeps the existing
// run.before-tarnhold.bat and makes no run.sh copy because there was no run.sh. It leaves the
// already accepted eula.txt untouched and carries ExtraJVM, console encoding, policies and
// CreatedAt over from the backup. The saved 1024 MB heap is not kept.
TEST_F(AdoptTest, EarlierSettingsAndOwnFilesAreKept) {
  fs::path dir = ServerFolder("again");
  Settings earlier{
      .Name = "again",
      .Core = "vanilla",
      .MC = "1.20.4",
      .JavaPath = "java",
      .XmxMB = 1024,
      .LaunchTarget = "jar:server.jar",
      .ExtraJVM = {"-Dkeep=1"},
      .ConsoleEncoding = "gbk",
      .Policies = {.CrashRestart = true, .Schedules = {{.Type = "restart", .At = "04:00"}}},
      .CreatedAt = util::SysTime(std::chrono::seconds(1700000000))};
  ASSERT_TRUE(saveSettings(earlier, dir).ok());
  ASSERT_TRUE(writeRunBat(earlier, dir).ok());  // the program's own scripts
  std::ofstream(dir / "run.before-tarnhold.bat") << "the first copy";
  std::ofstream(dir / "eula.txt") << "# mine\r\n Eula = TRUE \r\n";
  fs::rename(dir / "instance.json", dir / "instance.json.bak");

  tasks::Snapshot snap = Adopt(Req(dir, "again", "vanilla", "1.20.4"));
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_EQ(*util::ReadFile(dir / "run.before-tarnhold.bat"), "the first copy");
  EXPECT_FALSE(fs::exists(dir / "run.before-tarnhold.sh"));
  EXPECT_EQ(*util::ReadFile(dir / "eula.txt"), "# mine\r\n Eula = TRUE \r\n");
  Settings s = (*m_->Get("again"))->SettingsSnapshot();
  EXPECT_EQ(s.ExtraJVM, std::vector<std::string>{"-Dkeep=1"});
  EXPECT_EQ(s.ConsoleEncoding, "gbk");
  EXPECT_TRUE(s.Policies.CrashRestart);
  ASSERT_EQ(s.Policies.Schedules.size(), 1u);
  EXPECT_EQ(s.CreatedAt, earlier.CreatedAt);
  EXPECT_EQ(s.XmxMB, 2048);  // the request's 0
}

// The proxy gets Java 21 whatever its version. Its request with EULA false is accepted and no
// eula.txt is written, and no extra JVM arguments are added.
TEST_F(AdoptTest, ProxyGetsItsFixedJavaAndNoEula) {
  fs::path dir = root_ / "proxy";
  fs::create_directories(dir);
  testsupport::WriteZip(dir / "velocity.jar",
                        {testing::Manifest("com.velocitypowered.proxy.Velocity",
                                           "Implementation-Version: 3.3.0\r\n")});
  AdoptReq req = Req(dir, "代理", "velocity", "3.3.0", "jar:velocity.jar");
  req.EULA = false;
  tasks::Snapshot snap = Adopt(req);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_TRUE(Logged(snap, "代理端 velocity 使用 Java 21"));
  EXPECT_EQ(*majors_, std::vector<int>{21});
  EXPECT_FALSE(fs::exists(dir / "eula.txt"));
  EXPECT_TRUE((*m_->Get("代理"))->SettingsSnapshot().ExtraJVM.empty());
}

// 9.9.9 is not in the fake metadata, so without a JavaMajor the task fails and leaves nothing
// behind: no instance, no instance.json, and the name and folder stay free. The same request with
// JavaMajor 11 succeeds and logs that choice.
TEST_F(AdoptTest, UnknownVersionNeedsAJavaMajor) {
  fs::path dir = ServerFolder("odd");
  tasks::Snapshot snap = Adopt(Req(dir, "odd", "vanilla", "9.9.9"));
  EXPECT_EQ(
      snap.error,
      "没法按版本「9.9.9」自动选 Java（官方清单里没有这个版本，或者现在连不上网）。请返回上一步，"
      "在「Java」里手动选一个版本再试");
  EXPECT_FALSE(m_->Get("odd").ok());
  EXPECT_FALSE(fs::exists(dir / "instance.json"));
  EXPECT_TRUE(Free("odd", dir));

  AdoptReq chosen = Req(dir, "odd", "vanilla", "9.9.9");
  chosen.JavaMajor = 11;
  snap = Adopt(chosen);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_TRUE(Logged(snap, "按你选的用 Java 11"));
}

// The folder holds scripts, a 0600 user_jvm_args.txt, a 0755 run.sh, eula=false, a backup settings
// file and a dangling instance.json.tmp link. The error wraps the system's reason after the step's
// name. Tree equality shows that every file, mode and link is restored and every new copy removed,
// that no instance is listed, and that the reservation is released.
TEST_F(AdoptTest, AFailedWriteRestoresEveryFileByteForByte) {
  fs::path dir = root_ / "neo";
  fs::create_directories((dir / kNeoArgs).parent_path());
  std::ofstream(dir / kNeoArgs) << "--fml.neoForgeVersion 20.4.80 --fml.mcVersion 1.16.5\n";
  std::ofstream(dir / "user_jvm_args.txt") << "# mine\n-Xmx6G\n-XX:+UseZGC\n";
  std::ofstream(dir / "run.bat") << "java @user_jvm_args.txt @" << kNeoArgs << "\r\n";
  std::ofstream(dir / "run.sh") << "#!/bin/sh\njava @user_jvm_args.txt\n";
  fs::permissions(dir / "run.sh", fs::perms(0755));
  fs::permissions(dir / "user_jvm_args.txt", fs::perms(0600));
  std::ofstream(dir / "eula.txt") << "eula=false\n";
  std::ofstream(dir / "instance.json.bak") << R"({"name":"neo"})";
  fs::create_symlink("nowhere", dir / "instance.json.tmp");
  const auto before = Tree(dir);

  // The log4j file is fetched after eula.txt was written; meanwhile something takes the
  // place of instance.json, so that saving it fails at the very end.
  fakes_.download.Handle(
      "GET",
      "/v1/objects/" + util::HashHex(util::Digest::kSHA1, fakes_.log4j) + "/log4j2_112-116.xml",
      [&](const testsupport::RecordedRequest&) {
        fs::create_directory(dir / "instance.json");
        return testsupport::Reply{.body = fakes_.log4j};
      });
  tasks::Snapshot snap =
      Adopt(Req(dir, "neo", "neoforge", "1.16.5", std::string("args:") + kNeoArgs));
  // What failed, in words, and the system's reason after it.
  EXPECT_EQ(snap.error,
            "保存服务器设置失败: 没能保存 " + (dir / "instance.json").string() + "：Is a directory")
      << util::Join(snap.log, "\n");
  EXPECT_TRUE(Logged(snap, "已写入 eula.txt（你在上一步同意了 Minecraft EULA）"));
  EXPECT_TRUE(Logged(snap,
                     "原来的 user_jvm_args.txt 另存为 "
                     "user_jvm_args.before-tarnhold.txt（里面的内存设置改由 Tarnhold 管）"));
  EXPECT_EQ(Tree(dir), before);
  EXPECT_FALSE(m_->Get("neo").ok());
  EXPECT_TRUE(Free("neo", dir));
}

// A file of exactly kSnapshotCap bytes passes and one byte more fails. A folder fails with the
// same message, and a link pointing to itself fails too. Missing names are allowed. Calling the
// returned restore puts back content and mode, deletes a file that was missing, and recreates a
// link with its original target text.
TEST(SnapshotFiles, SizesFoldersAndLinks) {
  TempDir dir;
  dir.Write("exact", std::string(kSnapshotCap, 'x'));
  dir.Write("big", std::string(kSnapshotCap + 1, 'x'));
  fs::create_directory(dir / "folder");
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink("nowhere", dir / "dangling");
  dir.Write("kept", "old");
  fs::permissions(dir / "kept", fs::perms(0755));

  EXPECT_TRUE(snapshotFiles(dir.path().string(), {"exact", "missing"}).ok());
  const std::string odd = "不是正常的文件（是个文件夹，或者大得反常），没有接管";
  EXPECT_EQ(snapshotFiles(dir.path().string(), {"big"}).error().message(), "文件夹里的 big " + odd);
  EXPECT_EQ(snapshotFiles(dir.path().string(), {"folder"}).error().message(),
            "文件夹里的 folder " + odd);
  EXPECT_FALSE(snapshotFiles(dir.path().string(), {"loop"}).ok());  // cannot be examined

  auto restore = snapshotFiles(dir.path().string(), {"kept", "missing", "dangling"});
  ASSERT_TRUE(restore.ok());
  dir.Write("kept", "new");
  dir.Write("missing", "made");
  fs::remove(dir / "dangling");
  dir.Write("dangling", "a file now");
  (*restore)();
  EXPECT_EQ(dir.Read("kept"), "old");
  EXPECT_EQ(fs::status(dir / "kept").permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(fs::read_symlink(dir / "dangling"), "nowhere");
}

// The first call copies the file with its mode and returns true. Later calls return false and keep
// the first copy's bytes. A missing source is an error.
TEST(BackupOnce, CopiesOnlyOnce) {
  TempDir dir;
  dir.Write("run.bat", "one");
  fs::permissions(dir / "run.bat", fs::perms(0750));
  auto first = backupOnce(dir.path().string(), "run.bat", "run.before-tarnhold.bat");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  EXPECT_EQ(fs::status(dir / "run.before-tarnhold.bat").permissions(), fs::perms(0750));
  dir.Write("run.bat", "two");
  auto second = backupOnce(dir.path().string(), "run.bat", "run.before-tarnhold.bat");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  EXPECT_EQ(dir.Read("run.before-tarnhold.bat"), "one");
  EXPECT_FALSE(backupOnce(dir.path().string(), "missing", "missing.copy").ok());
}

// A jar: or args: prefix is stripped; any other text comes back unchanged.
TEST(LaunchFile, Table) {
  EXPECT_EQ(launchFile("jar:server.jar"), "server.jar");
  EXPECT_EQ(launchFile("args:libraries/a/win_args.txt"), "libraries/a/win_args.txt");
  EXPECT_EQ(launchFile("other"), "other");
}

// Paths are compared by whole components: the same folder, one inside, or one containing it each
// give their own message. /a/bc is not inside /a/b, and a sibling folder passes.
TEST(OverlapErr, Table) {
  EXPECT_EQ(overlapErr("/a/b", "/a/b", "s").error().message(),
            "这个文件夹已经在列表里了，就是「s」");
  EXPECT_EQ(overlapErr("/a/b/c", "/a/b", "s").error().message(),
            "这个文件夹在服务器「s」的文件夹里面，不能单独接管");
  EXPECT_EQ(overlapErr("/a", "/a/b", "s").error().message(),
            "这个文件夹里面还放着服务器「s」，请选到具体那一台服务器的文件夹");
  EXPECT_TRUE(overlapErr("/a/bc", "/a/b", "s").ok());
  EXPECT_TRUE(overlapErr("/a/c", "/a/b", "s").ok());
}

}  // namespace
}  // namespace th::inst
