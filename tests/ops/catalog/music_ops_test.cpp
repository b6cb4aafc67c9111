// The music.* operations through the registry: access rules with their texts, the
// previews and proposals, the status' local flag, 404s and the auto-stop record.
#include "ops/catalog/music_ops.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "catalog_fixture.h"
#include "musicshare/service.h"
#include "support/zip_writer.h"
#include "tunnel/manager.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;

using testing::CatalogTest;
using testing::kAssistant;
using testing::kLAN;
using testing::kUI;

class MusicOpsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    tunnel::Options o;
    o.data_root = root_.string();
    o.bus = &bus_;
    o.own_port = 27333;
    tun_ = tunnel::NewManager(o);
    dir_ = Server("s1", {{"core", "neoforge"}, {"mc", "1.21.1"}});
    Server("p", {{"core", "paper"}});
    // s2 has Simple Voice Chat, which the bridge needs.
    fs::path s2 = Server("s2", {{"core", "neoforge"}, {"mc", "1.21.1"}});
    fs::create_directories(s2 / "mods");
    testsupport::WriteZip(
        s2 / "mods" / "voicechat-neoforge-1.21.1-2.5.26.jar",
        {{"META-INF/neoforge.mods.toml",
          "modLoader=\"javafml\"\n[[mods]]\nmodId=\"voicechat\"\nversion=\"2.5.26\"\n"}});
    fs::create_directories(s2 / "config" / "voicechat");
    EXPECT_TRUE(util::WriteFile(s2 / "config" / "voicechat" / "voicechat-server.properties",
                                "port=24454\nvoice_host=old.example.com:1\n"));
    Build([this](Env& env) { env.Tun = tun_; });
  }
  void TearDown() override {
    CatalogTest::TearDown();
    tun_.reset();
  }
  std::shared_ptr<tunnel::Manager> tun_;
  fs::path dir_;
};

// The registry lists its operations in a fixed order, and the nine music operations must sit
// together, in exactly this order, right after an operation whose name mentions port.
TEST_F(MusicOpsTest, NineOperationsAfterThePortOnes) {
  std::vector<std::string> names;
  for (const auto& op : reg_->List()) names.push_back(op->Name);
  auto at = std::find(names.begin(), names.end(), "music.status");
  ASSERT_NE(at, names.end());
  // Slicing nine names from music.status checks membership and order at once, so inserting,
  // dropping or moving any music operation fails here.
  EXPECT_EQ(std::vector<std::string>(at, at + 9),
            (std::vector<std::string>{"music.status", "music.sources", "music.start", "music.stop",
                                      "music.settings.set", "music.system.confirm",
                                      "music.bridge.install", "music.svc.install",
                                      "music.voicehost.set"}));
  // When the check fails, the streamed name shows which operation actually sits just before
  // music.status.
  EXPECT_TRUE(std::prev(at)->starts_with("port.") ||
              std::prev(at)->find("port") != std::string::npos)
      << *std::prev(at);
}

// Each row gives an operation, its JSON arguments, the caller, the expected code and, when not
// empty, the exact message. A LAN caller hits the local-only rule for start and sources. The
// assistant hits the human-only rule for stop. A LAN stop passes the access check and reaches the
// service, which answers 400 because nothing is being broadcast. UI rows reach argument and state
// checks.
TEST_F(MusicOpsTest, AccessRulesAndTheirTexts) {
  struct Case {
    std::string op, args;
    Caller caller;
    int code;
    std::string text;
  } cases[] = {
      {"music.start", R"({"inst":"s1","mode":"process","pid":5})", kLAN, 403,
       "音乐广播录的是这台电脑的声音，只能在这台电脑上开始"},
      {"music.sources", "{}", kLAN, 403, "音乐广播录的是这台电脑的声音，只能在这台电脑上开始"},
      {"music.system.confirm", "{}", kLAN, 403, "整机录音的提醒要在这台电脑上确认"},
      {"music.stop", R"({"inst":"s1"})", kAssistant, 403,
       "「停止音乐广播」只能由人操作，AI 不能调用"},
      // Allowed from the LAN: the service answers.
      {"music.stop", R"({"inst":"s1"})", kLAN, 400, "没在给「s1」广播"},
      {"music.status", R"({"inst":"nope"})", kUI, 404, "服务器「nope」不存在"},
      {"music.start", R"({"inst":"s1","mode":"process"})", kUI, 400,
       "服务器没在运行：先开服，等它启动完成再开始广播"},
      {"music.settings.set", R"({"inst":"s1","volume":300})", kUI, 400, ""},
      {"music.start", R"({"inst":"s1"})", kUI, 400, ""},
  };
  // Rows with an empty text check only the code. The volume-300 and missing-mode refusals are held
  // to 400 without pinning their wording.
  for (const Case& c : cases) {
    // The trace tags each failure with its row, so failures inside the loop can be told apart.
    SCOPED_TRACE(c.op + " " + c.args + " " + c.caller.Source);
    DoResult r = Do(c.op, c.args, c.caller);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(*r.err), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(r.err->message(), c.text);
    }
  }
}

// The same instance reports local true for the default caller and false for kLAN, so the flag
// follows the caller's source. The paper server p answers the assistant with supported false
// rather than a refusal.
TEST_F(MusicOpsTest, StatusTellsWhetherTheCallerIsHere) {
  OrderedJson here = Value("music.status", R"({"inst":"s1"})");
  EXPECT_EQ(here["inst"], "s1");
  EXPECT_EQ(here["local"], true);
  // No server is started in this fixture, so every one reports stopped.
  EXPECT_EQ(here["serverStatus"], "stopped");
  OrderedJson lan = Value("music.status", R"({"inst":"s1"})", kLAN);
  EXPECT_EQ(lan["local"], false);
  OrderedJson ai = Value("music.status", R"({"inst":"p"})", kAssistant);
  EXPECT_EQ(ai["supported"], false);
}

TEST_F(MusicOpsTest, TheAssistantGetsProposalsWithThePreviewsFacts) {
  // For the assistant, Do succeeds without acting. The result carries a proposal whose plan holds
  // the preview's facts (Pre), keyed by their displayed labels, and the list of planned changes.
  DoResult svc = Do("music.svc.install", R"({"inst":"s1"})", kAssistant);
  ASSERT_TRUE(svc.ok()) << svc.err->message();
  ASSERT_TRUE(svc.proposal);
  const Plan& p = svc.proposal->Plan;
  EXPECT_EQ(p.Summary,
            "给「s1」从 Modrinth 安装 Simple Voice Chat（neoforge 1.21.1 版里最新的正式版）");
  // s1 has no mods folder, so the fact about the voice chat mod reads none.
  EXPECT_EQ(p.Pre.at("mods 里的 SVC"), "无");
  EXPECT_EQ(p.Pre.at("服务器状态"), "stopped");
  ASSERT_EQ(p.Changes.size(), 1u);
  EXPECT_EQ(p.Changes[0].What, "mods/（Simple Voice Chat）");
  EXPECT_EQ(p.Changes[0].Before, "无");
  EXPECT_EQ(p.Changes[0].After, "从 Modrinth 下载安装");

  // An empty variant is accepted and still resolves to the bundled 0.2.0 bridge jar named in the
  // summary.
  DoResult bridge = Do("music.bridge.install", R"({"inst":"s2","variant":""})", kAssistant);
  ASSERT_TRUE(bridge.ok()) << bridge.err->message();
  ASSERT_TRUE(bridge.proposal);
  EXPECT_EQ(bridge.proposal->Plan.Summary,
            "给「s2」装桥接模组 tarnhold-duravuravad-0.2.0.jar（Tarnhold 内置的 0.2.0 "
            "版），写好它的配置");
  // The bridge fact is an empty string when no bridge jar is present, unlike the none text of the
  // voice chat fact.
  EXPECT_EQ(bridge.proposal->Plan.Pre.at("mods 里的桥接模组"), "");
  ASSERT_EQ(bridge.proposal->Plan.Changes.size(), 1u);
  EXPECT_EQ(bridge.proposal->Plan.Changes[0].What, "mods/tarnhold-duravuravad-0.2.0.jar");

  // Asking for the voice_host that the properties file already holds still yields a proposal, but
  // with no changes and a summary saying nothing needs changing.
  DoResult same =
      Do("music.voicehost.set", R"({"inst":"s2","value":"old.example.com:1"})", kAssistant);
  ASSERT_TRUE(same.ok()) << same.err->message();
  ASSERT_TRUE(same.proposal);
  EXPECT_EQ(same.proposal->Plan.Summary, "「s2」的 voice_host 已经是「old.example.com:1」，不用改");
  EXPECT_TRUE(same.proposal->Plan.Changes.empty());
  EXPECT_EQ(same.proposal->Plan.Pre.at("服务器状态"), "stopped");
  EXPECT_EQ(same.proposal->Plan.Pre.at("要写的地址"), "old.example.com:1");
  // Only the length of the config-file fact is pinned, at 64 characters. Its content is not
  // compared.
  EXPECT_EQ(same.proposal->Plan.Pre.at("SVC 的配置文件").size(), 64u);
  // An empty value is a real change. The plan shows the old host as before and the empty
  // placeholder as the new value.
  DoResult clear = Do("music.voicehost.set", R"({"inst":"s2","value":""})", kAssistant);
  ASSERT_TRUE(clear.proposal);
  EXPECT_EQ(clear.proposal->Plan.Summary,
            "把「s2」的 voice_host 从「old.example.com:1」改成「（空）」");
  ASSERT_EQ(clear.proposal->Plan.Changes.size(), 1u);
  EXPECT_EQ(clear.proposal->Plan.Changes[0].What, "voice_host");
  EXPECT_EQ(clear.proposal->Plan.Changes[0].After, "（空）");

  // An unknown server fails with 404 even for the assistant, so no proposal is made for it.
  DoResult missing = Do("music.svc.install", R"({"inst":"nope"})", kAssistant);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(*missing.err), 404);
}

// The default caller installs the bridge directly. After that, the assistant's preview finds the
// jar and proposes only a check of its config, with no changes. The variant main is accepted here.
TEST_F(MusicOpsTest, TheBridgeInstallsAndItsPreviewThenOnlyChecks) {
  EXPECT_EQ(Value("music.bridge.install", R"({"inst":"s2"})")["installed"], true);
  DoResult again = Do("music.bridge.install", R"({"inst":"s2","variant":"main"})", kAssistant);
  ASSERT_TRUE(again.proposal);
  EXPECT_EQ(again.proposal->Plan.Summary,
            "「s2」已经装着桥接模组 tarnhold-duravuravad-0.2.0.jar，只检查一遍它的配置");
  EXPECT_TRUE(again.proposal->Plan.Changes.empty());
  EXPECT_EQ(again.proposal->Plan.Pre.at("mods 里的桥接模组"), "tarnhold-duravuravad-0.2.0.jar");
}

// Each settings.set changes only the fields it names. exclude is set from the LAN and volume from
// the UI. A later empty exclude clears exclude while volume stays at 50.
TEST_F(MusicOpsTest, SettingsChangeOnlyWhatIsGiven) {
  ASSERT_EQ(Value("music.bridge.install", R"({"inst":"s2"})")["installed"], true);
  EXPECT_EQ(Value("music.settings.set", R"({"inst":"s2","exclude":"Alex"})", kLAN), "ok");
  EXPECT_EQ(Value("music.settings.set", R"({"inst":"s2","volume":50})"), "ok");
  OrderedJson st = Value("music.status", R"({"inst":"s2"})");
  EXPECT_EQ(st["settings"]["exclude"], "Alex");
  EXPECT_EQ(st["settings"]["volume"], 50);
  EXPECT_EQ(Value("music.settings.set", R"({"inst":"s2","exclude":""})"), "ok");
  st = Value("music.status", R"({"inst":"s2"})");
  EXPECT_EQ(st["settings"]["exclude"], "");
  EXPECT_EQ(st["settings"]["volume"], 50);
}

// musicAutoStop returns a callback taking the instance, a reason and a flag, and each call adds
// one music.stop entry to the ops log. A true flag records a failed stop.
TEST_F(MusicOpsTest, AnAutomaticStopIsLoggedFromTheSchedule) {
  musicAutoStop(reg_.get())("s1", "连不上桥接模组：拒绝连接", true);
  musicAutoStop(reg_.get())("s1", "服务器已停止", false);
  // The log comes back newest first, so the second call (the normal stop) is log[0] and the failed
  // one is log[1].
  OrderedJson log = Value("ops.log", R"({"op":"music.stop"})");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["src"], "schedule");
  EXPECT_EQ(log[0]["actor"], "自动停止");
  EXPECT_EQ(log[0]["inst"], "s1");
  // A successful stop keeps its reason under args. A failed one is stored with ok false and its
  // reason as err.
  EXPECT_EQ(log[0]["args"]["reason"], "服务器已停止");
  EXPECT_EQ(log[0]["ok"], true);
  EXPECT_EQ(log[1]["ok"], false);
  EXPECT_EQ(log[1]["err"], "连不上桥接模组：拒绝连接");
}

}  // namespace
}  // namespace th::ops::catalog
