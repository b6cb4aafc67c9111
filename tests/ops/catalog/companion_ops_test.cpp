// The six companion operations over the catalog, with the stand-in companion jars.
#include "ops/catalog/companion_ops.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "companion/config.h"
#include "companion/service.h"
#include "standin.h"
#include "util/text.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kAssistant;
namespace fs = std::filesystem;

// Fixture for the companion operations: each test lays out the server with Neo() first and then
// calls BuildWith, which builds the catalog with a companion service placed in the environment.
class CompanionOps : public CatalogTest {
 protected:
  // The service is shut down before the base teardown, while the catalog it was built over is
  // still in place; svc_ stays null when BuildWith never ran or stopped at its assertion.
  void TearDown() override {
    if (svc_) svc_->Shutdown("测试结束");
    CatalogTest::TearDown();
  }
  // The catalog with a companion service over the stand-in manifest, whose two pins of
  // the NeoForge jar claim `pinSizes` bytes.
  void BuildWith(std::pair<int64_t, int64_t> pinSizes = {0, 0}) {
    // The manifest is rebuilt on every call, so pin sizes set by an earlier call do not carry
    // over.
    stand_ = companion::testing::MakeStandIn("https://cdn.example.test");
    // With the default {0, 0} the sizes stay as MakeStandIn wrote them; only a positive first size
    // triggers the overwrite, and then both pins are written, so {5, 0} would set the second pin
    // to 0.
    if (pinSizes.first > 0) {
      stand_.manifest["jars"][0]["dependencies"][0]["modrinth"]["tested"]["size"] = pinSizes.first;
      stand_.manifest["jars"][0]["dependencies"][1]["modrinth"]["tested"]["size"] = pinSizes.second;
    }
    // Serves jar bytes by exact file name, using the same index in the parallel jarFiles and
    // jarBytes vectors; any other name is an error. It captures this, so it reads stand_ when
    // called, and the same reader goes to both the parser and the service.
    companion::jar::Reader reader = [this](const std::string& f) -> Result<std::string> {
      for (size_t i = 0; i < stand_.jarFiles.size(); ++i) {
        if (stand_.jarFiles[i] == f) return stand_.jarBytes[i];
      }
      return Error("没有这个文件");
    };
    // Parses with the same reader and CDN base the service is given below; on failure the ASSERT
    // returns from BuildWith only, so the calling test goes on without a built catalog.
    auto m = companion::jar::parse(util::Dump(stand_.manifest), reader, "https://cdn.example.test");
    ASSERT_TRUE(m) << m.error().message();
    Build([&](Env& env) {
      companion::Deps d{
          .instances = std::make_shared<companionInstances>(*mgr_),
          .ClientName = companionClientName(),
          .Subscribe = [this](companion::EventHandler h) { bus_.Subscribe(std::move(h)); }};
      d.Manifest = *m;
      d.JarReader = reader;
      d.CDN = "https://cdn.example.test";
      // svc_ is kept for TearDown and also placed in env.Companion, which is how the operations
      // reach the service.
      svc_ = companion::New(std::move(d));
      env.Companion = svc_;
    });
  }
  // A server folder "neo" whose recorded core, game version and build are the ones the manifest's
  // NeoForge jar is checked against; returns its path.
  fs::path Neo() {
    return Server("neo", {{"core", "neoforge"}, {"mc", "1.21.1"}, {"build", "21.1.265"}});
  }
  // Runs the operation as the assistant, which yields a proposal instead of running it. Failures
  // are recorded without aborting and an empty Plan comes back, so the caller's EXPECTs fail
  // rather than crash.
  ops::Plan PlanOf(std::string_view op, std::string_view args) {
    DoResult r = Do(op, args, kAssistant);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->message() : "");
    EXPECT_TRUE(r.proposal);
    return r.proposal ? r.proposal->Plan : ops::Plan{};
  }

  companion::testing::StandIn stand_;
  std::shared_ptr<companion::Service> svc_;
};

TEST_F(CompanionOps, StatusAndInstallPlan) {
  const fs::path dir = Neo();
  // 2,097,152 + 1,572,864 = 3,670,016 bytes, which is 3.5 × 1,048,576: the "约 3.5 MB" that the
  // install summary reports for the two downloaded jars.
  BuildWith({2 * 1048576, 1572864});
  OrderedJson v = Value("companion.status", R"({"inst":"neo"})");
  EXPECT_EQ(v["inst"], "neo");
  EXPECT_EQ(v["install"]["supported"], true);
  EXPECT_EQ(v["link"]["state"], "off");
  EXPECT_EQ(v["local"], true);
  EXPECT_EQ(v["gameai"]["prefix"], "@AI");
  EXPECT_TRUE(v["ai"].contains("quotaLimit"));
  // These keys depend on runtime state, so only their presence is checked.
  for (const char* key :
       {"serverStatus", "online", "client", "settings", "companions", "events", "restart"}) {
    EXPECT_TRUE(v.contains(key)) << key;
  }
  const ops::Plan plan = PlanOf("companion.install", R"({"inst":"neo"})");
  EXPECT_EQ(plan.Summary,
            "给「neo」装 AI 伙伴：tarnhold-companion-neoforge-1.21.1-0.2.1.jar、"
            "playerengine-neoforge-1.21.1-1.4.0.jar、architectury-13.0.11-neoforge.jar"
            "（要从 Modrinth 下载约 3.5 MB）");
  // One change per jar, in the order of the summary: the first is bundled, the others are
  // downloaded.
  ASSERT_EQ(plan.Changes.size(), 3u);
  EXPECT_EQ(plan.Changes[0].After, "安装（Tarnhold 内置）");
  EXPECT_EQ(plan.Changes[1].After, "从 Modrinth 下载");
  // Pre records the state seen at preview: no related files in mods yet, and the server stopped.
  EXPECT_EQ(plan.Pre.at("mods 里的相关文件"), "无");
  EXPECT_EQ(plan.Pre.at("服务器状态"), "stopped");
  ExpectFailures({{"companion.status", R"({"inst":"nope"})", "服务器「nope」不存在", 404}});
}

TEST_F(CompanionOps, SettingsPlans) {
  Neo();
  BuildWith();
  // lines holds each change rendered as "What: Before → After", in plan order; an empty list means
  // no changes.
  struct Case {
    std::string args, summary;
    std::vector<std::string> lines;  // what: before → after
  } cases[] = {
      {R"({"inst":"neo","maxCompanions":4})", "改「neo」的 AI 伙伴设置（和现在一样，不用改）", {}},
      {R"({"inst":"neo","maxCompanions":6,"enabled":true})",
       "改「neo」的 AI 伙伴设置",
       {"伙伴: 关 → 开", "伙伴上限: 4 → 6"}},
      {R"({"inst":"neo","zones":[]})", "改「neo」的 AI 伙伴设置", {"禁挖区域: （空） → （空）"}},
      {R"({"inst":"neo","attackDeny":["minecraft:pig"],"denyDefault":true})",
       "改「neo」的 AI 伙伴设置",
       {"attack 不许打的生物: " + util::Join(companion::DefaultAttackDeny(), "、") + " → " +
        util::Join(companion::DefaultAttackDeny(), "、") + "（默认）"}},
  };
  // Every case previews against the same untouched settings, so the "before" side is always the
  // defaults: companions off and a limit of 4. That is why maxCompanions 4 alone gives no change,
  // an explicit empty zones list still shows a row, and denyDefault overrides the given
  // attackDeny.
  for (const Case& c : cases) {
    const ops::Plan p = PlanOf("companion.settings.set", c.args);
    EXPECT_EQ(p.Summary, c.summary) << c.args;
    std::vector<std::string> lines;
    for (const ops::Change& ch : p.Changes)
      lines.push_back(ch.What + ": " + ch.Before + " → " + ch.After);
    EXPECT_EQ(lines, c.lines) << c.args;
    // No config file exists, because previews never write one.
    EXPECT_EQ(p.Pre.at("伙伴模组的配置文件"), "无");
  }
  // min has two coordinates and max three; both corners need all three.
  const std::string twoCoords =
      R"({"inst":"neo","zones":[{"name":"base","dim":"minecraft:overworld","min":[1,2],"max":[3,4,5]}]})";
  ExpectFailures({
      {"companion.settings.set", twoCoords, "禁挖区域「base」的两个角都要写 x、y、z 三个坐标", 400},
  });
  // The assistant gets the same 400 refusal rather than a proposal, so zones are validated before
  // any proposal is made.
  DoResult ai = Do("companion.settings.set", twoCoords, kAssistant);
  ASSERT_FALSE(ai.ok());
  EXPECT_EQ(ai.err->message(), "禁挖区域「base」的两个角都要写 x、y、z 三个坐标");
}

// The proposal is previewed while no config file exists. Writing the file afterwards changes that
// recorded fact, so confirming it gives 409 and nothing runs.
TEST_F(CompanionOps, AProposalWhoseFileChangedIsRefused) {
  const fs::path dir = Neo();
  BuildWith();
  DoResult r = Do("companion.settings.set", R"({"inst":"neo","maxCompanions":6})", kAssistant);
  ASSERT_TRUE(r.proposal);
  // The config folder does not exist yet, so it is created before the write.
  fs::create_directories(companion::ConfigPath(dir).parent_path());
  ASSERT_TRUE(util::WriteFile(companion::ConfigPath(dir), "max_companions=2\n"));
  Output out = reg_->ConfirmWith({}, r.proposal->ID, false, false, testing::kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(CodeOf(*out.err), 409);

  // Unchanged facts: the run changes the file and answers the view.
  r = Do("companion.settings.set", R"({"inst":"neo","maxCompanions":6})", kAssistant);
  ASSERT_TRUE(r.proposal);
  out = reg_->ConfirmWith({}, r.proposal->ID, false, false, testing::kUI);
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.value["settings"]["maxCompanions"], 6);
}

TEST_F(CompanionOps, ControlsAndNames) {
  Neo();
  BuildWith();
  // Argument and name checks come first with 400. A valid name then fails with 409 only because
  // the companion link is off. The "ai" case shows that the prefix clash ignores letter case.
  ExpectFailures({
      {"companion.despawn", R"({"inst":"neo","all":false})",
       "要说清楚移除哪个伙伴（companion），或者 all", 400},
      {"companion.stop", R"({"inst":"neo"})", "要说清楚停下哪个伙伴（companion），或者 all", 400},
      {"companion.spawn", R"({"inst":"neo","name":"a b"})",
       "伙伴的名字「a b」里有不能用的字符（空格、@、/、、、冒号、逗号、< > \" \\ "
       "§）：玩家要在聊天里用「@名字」叫它",
       400},
      {"companion.spawn", R"({"inst":"neo","name":"ai"})",
       "伙伴的名字「ai」和游戏内 AI 的前缀「@AI」撞了：玩家说「@ai」时会当成问游戏内 "
       "AI，换个名字吧",
       400},
      {"companion.spawn", R"({"inst":"neo","name":"小方"})",
       "现在没连着伙伴模组：要先开服、打开伙伴，等连上以后再试", 409},
  });
  // drop alone names neither a companion nor all, so the call fails without producing a proposal.
  const auto despawn = Do("companion.despawn", R"({"inst":"neo","drop":true})", kAssistant);
  ASSERT_FALSE(despawn.ok());
  EXPECT_FALSE(despawn.proposal);

  // An alias with an at sign clashes whatever its letter case; one without is no clash.
  Value("gameai.set", R"({"inst":"neo","aliases":["＠@XiaoFang","帮手"]})");
  // The message quotes the alias exactly as it was set, including both the full-width and the
  // ASCII at sign.
  ExpectFailures({
      {"companion.spawn", R"({"inst":"neo","name":"xiaofang"})",
       "伙伴的名字「xiaofang」和游戏内 AI "
       "的前缀「＠@XiaoFang」撞了：玩家说「@xiaofang」时会当成问游戏内 AI，换个名字吧",
       400},
      {"companion.spawn", R"({"inst":"neo","name":"帮手"})",
       "现在没连着伙伴模组：要先开服、打开伙伴，等连上以后再试", 409},
  });
  // As the assistant, a spawn yields a proposal even though the link is off; the link state only
  // goes into Pre. The name is trimmed of its spaces in the summary.
  const ops::Plan p =
      PlanOf("companion.spawn", R"({"inst":"neo","name":" 小方 ","owner":"Steve","near":"Alex"})");
  EXPECT_EQ(p.Summary, "在「neo」刷出伙伴「小方」，主人 Steve，出生在 Alex 旁边");
  // The fact keeps a trailing space after the state.
  EXPECT_EQ(p.Pre.at("伙伴模组的连接"), "off ");
  EXPECT_EQ(PlanOf("companion.despawn", R"({"inst":"neo","companion":3,"drop":true})").Summary,
            "从「neo」移除3 号伙伴，背包里的东西掉在原地");
  EXPECT_EQ(PlanOf("companion.stop", R"({"inst":"neo","all":true})").Summary,
            "让「neo」的所有伙伴停下手上的任务");
}

}  // namespace
}  // namespace th::ops::catalog
