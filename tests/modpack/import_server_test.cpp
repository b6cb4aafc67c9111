/*
 * Runs the whole server-archive import from start to finish. The fixture uploads a zip and parses
 * it into a Pack with Format "server". importServerAsync then starts a task, and the tests wait
 * for its snapshot of error, title and log. Each test checks the instance the manager built, the
 * files unpacked into its directory and the rewritten server.properties, and confirms that the
 * upload file is deleted. A failed task must leave no instance, no server folder and no reserved
 * name, while a refusal before the task starts leaves the upload in place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "inst/create.h"
#include "inst/create_files.h"
#include "modpack/import.h"
#include "modpack/import_fixture.h"
#include "support/free_port.h"
#include "transfer/import.h"
#include "util/clock.h"
#include "util/file_hold.h"
#include "util/files.h"
#include "util/text.h"

namespace th::modpack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Every upload here uses the test policy and the file name srv.zip, and Run blocks until the
// import task has finished.
class ImportServerTest : public ImportFixture {
 protected:
  Pack Upload(const std::vector<ZipItem>& items) {
    return ImportFixture::Upload(items, TestPolicy(), "srv.zip");
  }
  tasks::Snapshot Run(const Pack& pack, inst::CreateReq req) {
    return Wait(importServerAsync(*m_, pack, req));
  }
};

TEST_F(ImportServerTest, UnpacksRecognisesAndListsTheServer) {
  // Wrapper folder Srv mixes files to keep with files to drop: a logs folder, the Windows device
  // name CON.txt, and plugins/a.jar, which differs from plugins/A.jar only in case.
  Pack pack = Upload({{"Srv/server.properties", "online-mode=false\nmotd=hi\n"},
                      {"Srv/paper-1.20.4.jar", Jar("io.papermc.paperclip.Main")},
                      {"Srv/instance.json", "{}"},
                      {"Srv/logs/latest.log", "old"},
                      {"Srv/CON.txt", "device"},
                      {"Srv/plugins/A.jar", "first"},
                      {"Srv/plugins/a.jar", "second"},
                      {"Srv/world/level.dat", "level"}});
  ASSERT_EQ(pack.Format, "server");
  const int port = testsupport::FreePort();
  // The port comes from a free-port helper so that the server-port line can be matched exactly.
  // Online mode is requested, but the archive's online-mode=false must survive.
  auto snap = Run(pack, {.Name = "导入的服", .Port = port, .EULA = true, .OnlineMode = true});
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_EQ(snap.kind, "server-in");
  EXPECT_EQ(snap.title, "导入服务端 Srv");

  auto in = m_->Get("导入的服");
  ASSERT_TRUE(in);
  const inst::Settings s = (*in)->SettingsSnapshot();
  // Core, version and launch target come from the jar's manifest main class and file name.
  // *majors_ shows that Java 17 was resolved exactly once.
  EXPECT_EQ(s.Core, "paper");
  EXPECT_EQ(s.MC, "1.20.4");
  EXPECT_EQ(s.LaunchTarget, "jar:paper-1.20.4.jar");
  EXPECT_EQ(s.JavaMajor, 17);
  EXPECT_EQ(*majors_, std::vector<int>{17});
  const fs::path dir = (*in)->Dir;
  // Files land relative to the Srv root. Of the two case-clashing plugins, the first in archive
  // order (A.jar) wins, and neither the device name nor logs is written.
  EXPECT_EQ(*util::ReadFile(dir / "world/level.dat"), "level");
  EXPECT_EQ(*util::ReadFile(dir / "plugins/A.jar"), "first");
  EXPECT_FALSE(fs::exists(dir / "plugins/a.jar"));
  EXPECT_FALSE(fs::exists(dir / "CON.txt"));
  EXPECT_FALSE(fs::exists(dir / "logs"));
  const std::string props = *util::ReadFile(dir / "server.properties");
  EXPECT_NE(props.find("server-port=" + std::to_string(port)), std::string::npos);
  EXPECT_NE(props.find("online-mode=false"), std::string::npos) << "the archive's value stays";
  EXPECT_TRUE(inst::EULAAccepted(dir.string()));
  EXPECT_TRUE(fs::exists(dir / "run.bat"));
  EXPECT_TRUE(fs::exists(dir / "instance.json"));

  EXPECT_TRUE(Logged(snap, "按现成服务端解压（文件在「Srv」这一层）"));
  // The logged count of 8 equals the number of archive entries, even though some of them were
  // skipped.
  EXPECT_TRUE(Logged(snap, "解压了 8 个文件"));
  EXPECT_TRUE(Logged(snap, "这些文件的名字在 Windows 上不能用，没有解压：CON.txt"));
  // The skipped names follow a colon, so the case-clash line is matched in two pieces.
  EXPECT_TRUE(Logged(snap, "只差大小写") && Logged(snap, "：plugins/a.jar"));
  EXPECT_TRUE(Logged(snap, "按接管已有服务器的办法认出：paper 1.20.4，启动文件 paper-1.20.4.jar"));
  EXPECT_TRUE(Logged(snap, "正版验证（关）和允许飞行（没写，默认关）沿用压缩包里"));
  EXPECT_FALSE(fs::exists(upload_)) << "the upload is deleted";
}

// level-name=../elsewhere points the world outside the server folder, so the task must fail and
// roll everything back.
TEST_F(ImportServerTest, WorldOutsideTheFolderFailsAndLeavesNothing) {
  Pack pack = Upload({{"server.properties", "level-name=../elsewhere\n"},
                      {"paper-1.20.4.jar", Jar("io.papermc.paperclip.Main")}});
  auto snap = Run(pack, {.Name = "坏世界", .EULA = true});
  EXPECT_TRUE(snap.error.starts_with(
      "服务端的 server.properties 把世界文件夹（level-name）指到了服务器文件夹外面："))
      << snap.error;
  EXPECT_FALSE(m_->Get("坏世界"));
  EXPECT_FALSE(fs::exists(upload_));
  const fs::path servers = fs::path(root_.path()) / "servers";
  // After the failure, the servers folder under the root is either absent or empty.
  EXPECT_TRUE(!fs::exists(servers) || fs::is_empty(servers));
  // The name is free again.
  inst::CreateReq again{.Name = "坏世界", .Core = "vanilla", .MC = "1.20.4", .EULA = true};
  // The reservation succeeds, which shows that the failed import released the name.
  EXPECT_TRUE(m_->reserveInstanceDir(again));
}

TEST_F(ImportServerTest, EULAIsNeededForAGameServer) {
  Pack pack =
      Upload({{"server.properties", ""}, {"paper-1.20.4.jar", Jar("io.papermc.paperclip.Main")}});
  // CreateReq leaves EULA off, so the call returns an error instead of a task id.
  auto refused = importServerAsync(*m_, pack, {.Name = "无 EULA"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "需要同意 Minecraft EULA 才能开服");
  EXPECT_TRUE(fs::exists(upload_)) << "a refusal before the task leaves the upload to the caller";
  // An empty Pack has no archive path and is refused with its own message, even with EULA on.
  EXPECT_EQ(importServerAsync(*m_, Pack{}, {.Name = "x", .EULA = true}).error().message(),
            "服务端压缩包的路径丢了");
}

TEST_F(ImportServerTest, TheArchiveOutlivesTheUploadSweepWhileItsImportRuns) {
  // An import that waits in its Java step while uploads a day old are swept.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  inst::ManagerOptions o = inst::testing::FakeManagerOptions(&bus_, sources_.get());
  // The resolver blocks on the shared gate until set_value is called, so the import is still
  // mid-run while the sweep happens.
  o.create.resolve_java = [gate](std::stop_token, int,
                                 const std::function<void(std::string_view)>&,
                                 const std::function<void(int64_t, int64_t)>&)
      -> Result<std::string> {
    gate.wait();
    return th::testing::FakeServerJava();
  };
  m_ = std::make_unique<inst::Manager>(std::move(o));
  Pack pack = Upload({{"server.properties", ""},
                      {"paper-1.20.4.jar", Jar("io.papermc.paperclip.Main")}});
  // A second stale file beside the upload gives the sweep something it must delete, which proves
  // that it ran.
  const fs::path stale = upload_.parent_path() / "1-left-behind.zip";
  ASSERT_TRUE(util::WriteFileAtomic(stale, "old").ok());
  const auto now = util::WallClock().Now();
  const auto two_days_ago = fs::file_time_type::clock::now() - 48h;
  // Both files are set 48 hours back on the filesystem clock, which puts them past the day-old age
  // used by the sweep.
  fs::last_write_time(stale, two_days_ago);
  fs::last_write_time(upload_, two_days_ago);

  auto id = importServerAsync(*m_, pack, {.Name = "慢慢导入", .EULA = true});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(util::FileHeld(upload_.string()));
  // The sweep removes only one file, the stale one, because the running import holds the upload.
  EXPECT_EQ(transfer::sweepUploads(upload_.parent_path().string(), now), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(upload_)) << "the running import still reads it";

  // Opening the gate lets the import finish, after which the hold is released and the upload is
  // deleted.
  go.set_value();
  auto snap = Wait(id);
  EXPECT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_FALSE(util::FileHeld(upload_.string()));
  EXPECT_FALSE(fs::exists(upload_));
}

// overrideAllowed accepts backslashes and "." or ".." segments that stay inside the folder. It
// refuses escapes, absolute and drive paths, device names in any case and folder, names ending in
// a dot, run.bat, instance.json, logs, config/tarnhold and the empty path.
TEST(OverrideAllowed, WindowsNamesAndControlFiles) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"mods/a.jar", true},
      {"config\\x.toml", true},
      {"a/./b", true},
      {"a/../b", true},
      {"../b", false},
      {"/abs", false},
      {"C:/x", false},
      {"con.txt", false},
      {"mods/aux", false},
      {"name.", false},
      {"run.bat", false},
      {"Instance.JSON", false},
      {"logs/latest.log", false},
      {"config/tarnhold/x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(overrideAllowed(c.path), c.ok);
  }
  // onOff trims the value and ignores its case for true and false. An empty or other value is
  // reported as unwritten, together with the given default.
  EXPECT_EQ(onOff(" TRUE ", false), "开");
  EXPECT_EQ(onOff("false", true), "关");
  EXPECT_EQ(onOff("", true), "没写，默认开");
  EXPECT_EQ(onOff("x", false), "没写，默认关");
}

}  // namespace
}  // namespace th::modpack
