/*
 * Tests importing a transfer pack from start to finish. Each case exports a server or writes its
 * own pack, calls ImportAsync on a manager and waits for the task's snapshot. It then checks the
 * log lines, the error text, the new server folder and whether the pack file is still there. Some
 * refusals come back from ImportAsync itself, before any task exists, and leave the pack in place.
 * Failures inside a running task show up in `snap.error`; in the cases shown, the pack and the
 * half-made folder are then removed. The fixture adds two helpers: ExportPack, which produces a
 * real pack through the same manager, and Prop, which reads a single server.properties key.
 */
#include "transfer/import.h"

#include <gtest/gtest.h>

#include "inst/instance.h"
#include "inst/props.h"
#include "procutil/console.h"
#include "transfer/export.h"
#include "transfer/manifest.h"
#include "transfer/pack_builder.h"
#include "transfer/transfer_fixture.h"
#include "util/files.h"

namespace th::transfer {
namespace {

using testing::Entry;
using testing::TransferTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses the fixture's managers, fakes and `root_`. Every pack path built here lies under `root_`,
// so the tests can check whether a pack still exists after an import.
class Import : public TransferTest {
 protected:
  // Exports `name` and moves the pack to a place of the test's own.
  std::string ExportPack(const std::string& name, bool full) {
    // EXPECT is used here instead of ASSERT because gtest's ASSERT macros only work in functions
    // that return void. A failure instead returns an empty string, which callers check with
    // ASSERT_FALSE(pack.empty()).
    auto id = ExportAsync(*m_, {.Name = name, .Full = full});
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id) return "";
    auto snap = Wait(*m_, *id);
    EXPECT_EQ(snap.error, "") << util::Join(snap.log, "\n");
    const std::string pack = (root_ / (name + ".thpack")).string();
    // The export's result is moved under the test root. Later checks then see the import consume
    // or keep this exact file, whatever the export folder holds.
    fs::rename(snap.result, pack);
    return pack;
  }
  // The sentinels "(unreadable)" and "(none)" turn a missing file or key into a readable assertion
  // mismatch rather than a crash.
  std::string Prop(const std::string& dir, const std::string& key) {
    auto props = inst::javaPropsOf(fs::path(dir) / "server.properties");
    if (!props) return "(unreadable)";
    auto it = props->find(key);
    return it == props->end() ? "(none)" : it->second;
  }
  // Shared path for tests that write their own packs with WritePack. Each WritePack call truncates
  // it, so loops can reuse it. `root_` is a base-class member, so it is already set when this
  // initializer runs.
  std::string pack_ = (root_ / "made.thpack").string();
};

// A full pack whose source had RCON forced on and a world file. It is imported through a manager
// that cannot reach any version data, with a new port.
TEST_F(Import, FullPackOfflineRunsWithRCONOffAndThePortRewritten) {
  auto src = MakeServer("origin");
  ASSERT_TRUE(src);
  const std::string old_port = Prop(src->Dir, "server-port");
  ASSERT_TRUE(
      inst::ForceProp(fs::path(src->Dir) / "server.properties", "enable-rcon", "true").ok());
  fs::create_directories(fs::path(src->Dir) / "world");
  ASSERT_TRUE(util::WriteFile(fs::path(src->Dir) / "world" / "level.dat", "LEVEL").ok());
  const std::string pack = ExportPack("origin", true);
  ASSERT_FALSE(pack.empty());

  // Offline: no version service and no cached version manifest.
  mcsrc::Sources::Options o{.endpoints = fakes_.endpoints()};
  // The version service points at a fake that serves nothing. Together with the fresh cache folder
  // below, this means no version manifest can be found.
  o.endpoints.version_service = fakes_.empty.base();
  o.cache_dir = (root_ / "offline-cache").string();
  // Bounds how long the failing fetch can hold up the task.
  o.fetch.read_limit = std::chrono::seconds(5);
  mcsrc::Sources offline(std::move(o));
  auto off = MakeManager(&offline);

  const int port = testsupport::FreePort();
  // The padded name " copy " comes back as "copy", both in the result and in the manager's lookup,
  // so the import trims the name. A nonzero port triggers the port-rewrite log line.
  auto id = ImportAsync(*off, pack, {.Name = " copy ", .Port = port});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*off, *id);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_EQ(snap.kind, "transfer-in");
  EXPECT_EQ(snap.title, "导入交接包 origin（vanilla 1.20.4）");
  EXPECT_EQ(snap.result, "copy");
  // LoggedPrefix is used where the message goes on to include variable detail, such as the fetch
  // error.
  EXPECT_TRUE(LoggedPrefix(snap, "没拿到 Minecraft 版本清单（"));
  EXPECT_TRUE(Logged(snap, "交接的那台用 Java 17（来自原服务器「origin」的 instance.json）"));
  EXPECT_TRUE(Logged(snap, "核心启动文件随包带来，跳过下载"));
  EXPECT_TRUE(Logged(snap, fmt::format("端口按你的填写改成了 {}（包里是 {}）", port, old_port)));
  EXPECT_TRUE(LoggedPrefix(snap, "原来开着 RCON（远程控制台）"));
  EXPECT_TRUE(LoggedPrefix(snap, "⚠ 判断不了这个版本要不要 log4shell 防护"));
  EXPECT_TRUE(Logged(snap, "交接完成 ✔ 存档、配置和模组都带过来了（没带过来的东西见上面几行）"));
  // A successful import consumes the pack file.
  EXPECT_FALSE(fs::exists(pack));

  auto in = off->Get("copy");
  ASSERT_TRUE(in.ok());
  const std::string dir = (*in)->Dir;
  EXPECT_NE(dir, src->Dir);
  EXPECT_EQ(Prop(dir, "server-port"), std::to_string(port));
  // RCON was on in the source; the imported copy has it switched off.
  EXPECT_EQ(Prop(dir, "enable-rcon"), "false");
  EXPECT_EQ(*util::ReadFile(fs::path(dir) / "world" / "level.dat"), "LEVEL");
  EXPECT_EQ((*in)->JavaMajor, 17);
  EXPECT_EQ((*in)->LaunchTarget, "jar:server.jar");
  // Even though the task logged that it could not judge the version, the copy ends up with exactly
  // this one JVM flag.
  EXPECT_EQ((*in)->ExtraJVMSnapshot(),
            std::vector<std::string>{"-Dlog4j2.formatMsgNoLookups=true"});
  EXPECT_TRUE(fs::exists(fs::path(dir) / "instance.json"));

  // The imported server runs.
  ASSERT_TRUE(off->Start("copy").ok());
  // Polls for up to 30 s; on failure the console lines are printed to show why the server did not
  // start.
  EXPECT_TRUE(testsupport::Eventually([&] { return (*in)->Status() == "running"; }, 30s))
      << util::Join((*in)->Console->Lines(), "\n");
  ASSERT_TRUE(off->Stop("copy").ok());
  EXPECT_TRUE(testsupport::Eventually([&] { return (*in)->Status() == "stopped"; }, 30s));
}

// The source folder holds only links: server.jar links to a jar elsewhere, and libraries links to
// a directory that contains another file link and a link back to itself.
TEST_F(Import, FullPackOfACoreKeptBehindLinksCarriesTheBytesTheyPointTo) {
  auto src = MakeServer("linked");
  ASSERT_TRUE(src);
  const fs::path d = src->Dir;
  fs::create_directories(d / "world");
  ASSERT_TRUE(util::WriteFile(d / "world" / "level.dat", "LEVEL").ok());
  // The core and its libraries live elsewhere and the server folder links to them, a
  // library itself a link further on.
  const fs::path shared = root_ / "shared-core";
  fs::create_directories(shared / "libraries" / "net" / "lib");
  fs::rename(d / "server.jar", shared / "core-1.20.4.jar");
  fs::create_symlink(shared / "core-1.20.4.jar", d / "server.jar");
  ASSERT_TRUE(util::WriteFile(shared / "libraries" / "net" / "lib" / "a.jar", "A").ok());
  ASSERT_TRUE(util::WriteFile(shared / "b-real.jar", "B").ok());
  fs::create_symlink(shared / "b-real.jar", shared / "libraries" / "net" / "lib" / "b.jar");
  // A link back up is entered once.
  fs::create_directory_symlink(shared / "libraries", shared / "libraries" / "net" / "loop");
  fs::create_directory_symlink(shared / "libraries", d / "libraries");

  auto id = ExportAsync(*m_, {.Name = "linked", .Full = true});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto exported = Wait(*m_, *id);
  ASSERT_EQ(exported.error, "") << util::Join(exported.log, "\n");
  const std::vector<std::string> names = UnzipList(exported.result);
  // Each file reached only through a link must appear in the pack under its path inside the server
  // folder.
  for (const std::string want : {"instance/server.jar", "instance/libraries/net/lib/a.jar",
                                 "instance/libraries/net/lib/b.jar"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  for (const auto& name : names) {
    EXPECT_FALSE(name.starts_with("instance/libraries/net/loop")) << name;
  }
  auto m = ReadManifest(exported.result);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->Full);
  const std::string pack = (root_ / "linked.thpack").string();
  fs::rename(exported.result, pack);

  auto in_id = ImportAsync(*m_, pack, {.Name = "linked2", .Port = 0});
  ASSERT_TRUE(in_id.ok()) << in_id.error().message();
  auto snap = Wait(*m_, *in_id);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_TRUE(Logged(snap, "核心启动文件随包带来，跳过下载"));
  auto in = m_->Get("linked2");
  ASSERT_TRUE(in.ok());
  const fs::path dir = (*in)->Dir;
  // symlink_status does not follow links, so this proves the import wrote a real file rather than
  // recreating the link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "server.jar")));
  EXPECT_EQ(*util::ReadFile(dir / "server.jar"), *util::ReadFile(shared / "core-1.20.4.jar"));
  EXPECT_EQ(*util::ReadFile(dir / "libraries" / "net" / "lib" / "b.jar"), "B");
  EXPECT_EQ(*util::ReadFile(dir / "world" / "level.dat"), "LEVEL");
}

// A pack that is not full has no core, so the import has to download server.jar. Port 0 means the
// port written in the pack is kept.
TEST_F(Import, PlainPackDownloadsTheCoreAndKeepsThePacksPort) {
  auto src = MakeServer("plain");
  ASSERT_TRUE(src);
  const std::string old_port = Prop(src->Dir, "server-port");
  const std::string pack = ExportPack("plain", false);
  ASSERT_FALSE(pack.empty());
  auto id = ImportAsync(*m_, pack, {.Name = "plain2", .Port = 0});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*m_, *id);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  auto in = m_->Get("plain2");
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(fs::exists(fs::path((*in)->Dir) / "server.jar"));
  EXPECT_EQ(Prop((*in)->Dir, "server-port"), old_port);
  EXPECT_FALSE(LoggedPrefix(snap, "端口按你的填写改成了"));
  // Done: neither the folder's unfinished mark nor its record stays for a start to find.
  EXPECT_FALSE(fs::exists(fs::path((*in)->Dir) / ".tarnhold-importing"));
  for (const auto& e : fs::directory_iterator(DefaultExportDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("importing-")) << e.path();
  }
}

// The manifest says the pack is full and vanilla, but the pack has no server.jar. The import
// therefore starts and then fails inside the task.
TEST_F(Import, AFailedImportLeavesNeitherFolderNorPack) {
  Manifest m = testing::GoodManifest();
  m.Core = {.Core = "vanilla", .MC = "1.20.4", .Kind = "game"};
  m.Full = true;
  m.Instance.ExtraJVM = {"-javaagent:authlib.jar=x", "-Dlog4j2.formatMsgNoLookups=true"};
  testing::WritePack(pack_,
                     {{.name = "instance/eula.txt", .content = "eula=true\n"},
                      {.name = "instance/world/level.dat", .content = "L"}},
                     m);
  auto id = ImportAsync(*m_, pack_, {.Name = "broken"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*m_, *id);
  EXPECT_EQ(snap.error, "包里缺少启动文件 server.jar（导出端服务器文件可能已损坏或不完整）");
  // The pack is removed even though the import failed, and PackInUse confirms nothing still holds
  // it.
  EXPECT_FALSE(fs::exists(pack_));
  EXPECT_FALSE(fs::exists(root_ / "servers" / "broken"));
  EXPECT_FALSE(m_->Get("broken").ok());
  EXPECT_FALSE(PackInUse(pack_));
  for (const auto& e : fs::directory_iterator(DefaultExportDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("importing-")) << e.path();
  }
  // The reservation went with the task.
  inst::CreateReq again{.Name = "broken", .Core = "vanilla", .MC = "1.20.4", .EULA = true};
  // ReserveCreate succeeding for the same name shows the failed task released its reservation of
  // "broken".
  auto dir = m_->ReserveCreate(again);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  m_->ReleaseCreate("broken", *dir);
}

// Extra JVM arguments starting with -javaagent: are listed in the log for the user to add back,
// warned about, and left out of the new instance. The crash-restart policy is not carried either.
TEST_F(Import, JavaAgentsAreReportedAndNotCarried) {
  Manifest m = testing::GoodManifest();
  m.Core = {.Core = "vanilla", .MC = "1.20.4", .Kind = "game"};
  m.Full = true;
  m.Instance.ExtraJVM = {"-javaagent:authlib.jar=x", "-Dlog4j2.formatMsgNoLookups=true"};
  m.Instance.Policies.CrashRestart = true;
  auto jar = util::ReadFile(th::testing::FakeServerJar());
  ASSERT_TRUE(jar.ok());
  testing::WritePack(pack_,
                     {{.name = "instance/eula.txt", .content = "eula=true\n"},
                      {.name = "instance/server.jar", .content = *jar}},
                     m);
  auto id = ImportAsync(*m_, pack_, {.Name = "agent"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*m_, *id);
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_TRUE(Logged(
      snap,
      "原来的 JVM 参数没有带过来，需要的话到「内存 / 启动」里自己加：-javaagent:authlib.jar=x"));
  EXPECT_TRUE(LoggedPrefix(snap, "⚠ 原来的服务器启动时挂了外部程序（-javaagent"));
  // "0 条" is the count of scheduled tasks carried over: this manifest has none.
  EXPECT_TRUE(LoggedPrefix(snap, "原来的定时任务（0 条）和崩溃自动重启的设置没有带过来"));
  auto in = m_->Get("agent");
  ASSERT_TRUE(in.ok());
  for (const auto& a : (*in)->ExtraJVMSnapshot()) EXPECT_FALSE(a.starts_with("-javaagent:"));
  EXPECT_FALSE((*in)->PoliciesSnapshot().CrashRestart);
}

// Each case is refused synchronously by ImportAsync: no eula.txt entry, Java 7 (outside 8–40),
// format version 2, and a name containing "/". In every case the pack stays on disk.
TEST_F(Import, RefusalsBeforeTheTaskKeepThePack) {
  struct Case {
    std::vector<Entry> entries;
    ImportReq req;
    std::function<void(Manifest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, {.Name = "x"}, [](Manifest&) {}, "需要同意 Minecraft EULA 才能开服"},
      {{{.name = "instance/eula.txt", .content = "eula=true"}},
       {.Name = "x", .JavaMajor = 7},
       [](Manifest&) {},
       "Java 版本应在 8 到 40 之间"},
      {{},
       {.Name = "x"},
       [](Manifest& m) { m.FormatVersion = 2; },
       "这是用更新版本的 Tarnhold 导出的交接包（清单版本 2，本程序支持 1），请先升级 Tarnhold"},
      {{{.name = "instance/eula.txt", .content = "eula=true"}},
       {.Name = "a/b"},
       [](Manifest&) {},
       "服务器名称不能包含字符 \\/:*?\"<>|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Manifest m = testing::GoodManifest();
    c.change(m);
    testing::WritePack(pack_, c.entries, m);
    auto got = ImportAsync(*m_, pack_, c.req);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(fs::exists(pack_));
  }
}

// A level-name of "../../x" would put the world outside the server folder. The task fails and
// leaves no folder behind.
TEST_F(Import, WorldOutsideTheFolderFailsTheTask) {
  Manifest m = testing::GoodManifest();
  m.Core = {.Core = "vanilla", .MC = "1.20.4", .Kind = "game"};
  m.Full = true;
  testing::WritePack(pack_,
                     {{.name = "instance/eula.txt", .content = "eula=true"},
                      {.name = "instance/server.jar", .content = "jar"},
                      {.name = "instance/server.properties", .content = "level-name=../../x\n"}},
                     m);
  auto id = ImportAsync(*m_, pack_, {.Name = "outside"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto snap = Wait(*m_, *id);
  EXPECT_EQ(
      snap.error,
      "交接包里的 server.properties 把世界文件夹（level-name）指到了服务器文件夹外面：../../x");
  EXPECT_FALSE(fs::exists(root_ / "servers" / "outside"));
}

}  // namespace
}  // namespace th::transfer
