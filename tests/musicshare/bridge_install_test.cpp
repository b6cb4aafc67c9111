/*
 * Exercises the Service's bridge mod install on a faked set of servers. PreviewInstall is checked
 * first for the order of its refusals and for the plan it reports: the current build, other
 * copies, and files to remove. InstallBridge is then checked for what it removes, writes and logs,
 * with the server stopped and running. The fixture's readyServer gives a NeoForge server whose
 * mods folder holds an SVC jar, and put drops a real embedded bridge build of either variant next
 * to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/config.h"
#include "bridge/jar.h"
#include "fixture.h"
#include "musicshare/service.h"
#include "util/files.h"

namespace th::musicshare::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// File names of the two bridge builds; the tests expect "main" to sort before "javafml" by name.
constexpr char kMain[] = "tarnhold-duravuravad-0.2.0.jar";
constexpr char kJavafml[] = "tarnhold-duravuravad-javafml-0.2.0.jar";

class BridgeInstallTest : public MusicServiceTest {
 protected:
  // A NeoForge 1.21.1 server with SVC in its mods folder.
  fs::path readyServer(const std::string& name, const std::string& status = "stopped") {
    auto dir = addServer(name);
    fs::create_directories(dir / "mods");
    testsupport::WriteZip(dir / "mods" / "voicechat-neoforge.jar", svcEntries("neoforge", "2.5"));
    insts_->SetStatus(name, status);
    return dir;
  }
  void put(const fs::path& dir, const std::string& file, std::string_view variant) {
    // Jar returns the embedded build bytes for the variant, which this helper dereferences without
    // a check.
    ASSERT_TRUE(util::WriteFileAtomic(dir / "mods" / file, *bridge::Jar(variant)).ok());
  }
  static void expectError(const Error& e, int code, const std::string& text) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), text);
  }
};

// The refusals come in this order: an unknown server (404); an unsupported core; a bad variant,
// checked before SVC is looked for; missing SVC; and an existing build on a running server (409).
TEST_F(BridgeInstallTest, PreviewRefusesInItsOrder) {
  Service s(deps());
  expectError(s.PreviewInstall("ghost", "").error(), 404, "服务器「ghost」不存在");
  addServer("paper", "paper");
  expectError(s.PreviewInstall("paper", "x").error(), 400,
              "音乐共享要用 Simple Voice Chat 和桥接模组，只支持 NeoForge、Forge 服");
  auto bare = addServer("bare");
  expectError(s.PreviewInstall("bare", "x").error(), 400,
              "加载方式只能是 main（默认）或 javafml（备用）");
  // No mods folder: nothing of ours, and SVC is missing.
  expectError(s.PreviewInstall("bare", "").error(), 400,
              "先装 Simple Voice Chat。桥接模组需要它。没装的话服务器起不来。");
  // A refused preview does not create the mods folder.
  EXPECT_FALSE(fs::exists(bare / "mods"));
  auto dir = readyServer("neo", "running");
  // An older build on a running server cannot be replaced while the server holds the file, so the
  // preview refuses with 409.
  put(dir, "tarnhold-duravuravad-0.1.0.jar", "main");
  expectError(s.PreviewInstall("neo", "").error(), 409,
              "服务器运行中不能替换已经装着的桥接模组（文件被服务器占用）：先停服再安装");
}

// The genuine build plus a copy whose name differs only in case. The copy counts as another copy,
// the plan is not a no-op, and only the copy is removed. The server is stopped, so no restart mark
// is set and the console line has no restart clause.
TEST_F(BridgeInstallTest, StoppedServerLosesOldFilesAndGetsItsConfiguration) {
  auto dir = readyServer("neo");
  put(dir, kMain, "main");
  put(dir, "Tarnhold-Duravuravad-0.1.0.JAR", "main");
  Service s(deps());
  auto plan = s.PreviewInstall("neo", "");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Current.file, kMain);
  EXPECT_THAT(plan->Current.others, ElementsAre("Tarnhold-Duravuravad-0.1.0.JAR"));
  EXPECT_FALSE(plan->Current.current);
  EXPECT_FALSE(plan->Noop);
  auto r = s.InstallBridge("neo", "main");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->removed, ElementsAre("Tarnhold-Duravuravad-0.1.0.JAR"));
  EXPECT_FALSE(r->restart);
  EXPECT_TRUE(r->status.current);
  EXPECT_FALSE(fs::exists(dir / "mods" / "Tarnhold-Duravuravad-0.1.0.JAR"));
  EXPECT_TRUE(bridge::ReadConfig(dir)->Enabled);
  EXPECT_THAT(insts_->Lines("neo"),
              ElementsAre("[Tarnhold] 音乐共享：已安装桥接模组 " + std::string(kMain)));
  std::lock_guard lock(s.mu);
  EXPECT_THAT(s.restart, IsEmpty());
}

// A file under our name but with foreign bytes is planned for removal and overwritten with the
// genuine main build.
TEST_F(BridgeInstallTest, ForeignContentUnderOurNameIsReplaced) {
  auto dir = readyServer("neo");
  ASSERT_TRUE(util::WriteFileAtomic(dir / "mods" / kMain, "not our jar").ok());
  Service s(deps());
  auto plan = s.PreviewInstall("neo", "");
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(plan->Remove, ElementsAre(kMain));
  auto r = s.InstallBridge("neo", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status.file, kMain);
  EXPECT_EQ(*util::ReadFile(dir / "mods" / kMain), *bridge::Jar("main"));
}

// With both builds present and javafml requested, the plan lists both for removal. Only the main
// build is reported removed, though, and the javafml file ends up as the installed variant.
TEST_F(BridgeInstallTest, BothBuildsThenJavafmlDeletesTheMainBuild) {
  auto dir = readyServer("neo");
  put(dir, kMain, "main");
  put(dir, kJavafml, "javafml");
  Service s(deps());
  auto plan = s.PreviewInstall("neo", "javafml");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Current.file, kMain);  // first by name order
  EXPECT_THAT(plan->Current.others, ElementsAre(kJavafml));
  EXPECT_THAT(plan->Remove, ElementsAre(kMain, kJavafml));
  auto r = s.InstallBridge("neo", "javafml");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->removed, ElementsAre(kMain));
  EXPECT_EQ(r->status.variant, "javafml");
  EXPECT_FALSE(fs::exists(dir / "mods" / kMain));
}

// A running server with no build has nothing to replace, so the install goes ahead, sets restart
// in the result and the JSON, and marks "neo" for a "bridge" restart.
TEST_F(BridgeInstallTest, RunningServerWithoutBuildGetsItAndARestartMark) {
  auto dir = readyServer("neo", "running");
  Service s(deps());
  auto r = s.InstallBridge("neo", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->restart);
  EXPECT_EQ(util::Dump(ToJson(*r)),
            R"({"installed":true,"file":"tarnhold-duravuravad-0.2.0.jar","variant":"main",)"
            R"("current":true,"version":"0.2.0","restart":true})");
  EXPECT_THAT(insts_->Lines("neo"),
              ElementsAre("[Tarnhold] 音乐共享：已安装桥接模组 tarnhold-duravuravad-0.2.0.jar，"
                          "重启服务器后生效"));
  std::lock_guard lock(s.mu);
  EXPECT_THAT(s.restart["neo"], ElementsAre("bridge"));
}

// An intact build on a running server makes InstallBridge write nothing: no config and no console
// line.
TEST_F(BridgeInstallTest, IntactBuildOnRunningServerWritesNothing) {
  auto dir = readyServer("neo", "running");
  put(dir, kMain, "main");
  Service s(deps());
  auto r = s.InstallBridge("neo", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->restart);
  EXPECT_TRUE(r->status.current);
  EXPECT_FALSE(fs::exists(bridge::ConfigPath(dir)));
  EXPECT_THAT(insts_->Lines("neo"), IsEmpty());
  // Stopped, the same build is kept but the configuration is made sure of.
  insts_->SetStatus("neo", "stopped");
  // Stopped, the jar's modification time stays the same, proving the build was kept, while the
  // missing config is now written.
  const auto before = fs::last_write_time(dir / "mods" / kMain);
  ASSERT_TRUE(s.InstallBridge("neo", "").ok());
  EXPECT_EQ(fs::last_write_time(dir / "mods" / kMain), before);
  EXPECT_TRUE(fs::exists(bridge::ConfigPath(dir)));
}

// "other" gets its config first, with port-check callbacks that answer false and true for every
// port, which puts it on 24470. Installing on "neo" must then choose a port other than the one
// "other" holds.
TEST_F(BridgeInstallTest, ConfigurationAvoidsOtherServersPorts) {
  auto other = readyServer("other");
  auto never = [](int) { return false; };
  auto always = [](int) { return true; };
  ASSERT_TRUE(bridge::EnsureConfig(other, std::nullopt, never, always).ok());
  ASSERT_EQ(bridge::ReadConfig(other)->Port, 24470);
  auto dir = readyServer("neo");
  Service s(deps());
  ASSERT_TRUE(s.InstallBridge("neo", "").ok());
  EXPECT_NE(bridge::ReadConfig(dir)->Port, 24470);
}

}  // namespace
}  // namespace th::musicshare::testing
