/*
 * Tests the service's status view, controls and settings on top of ServiceTest. The manifest is
 * parsed from a StandIn set, and the neoforge companion jar is placed in the server's mods folder.
 * Free-standing tests then cover sameConfig's comparison and CheckName's rules for companion
 * names.
 */
#include "companion/status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "service_fixture.h"
#include "standin.h"

namespace th::companion::testing {
namespace {

// This is the neoforge row's installName, so the install check finds the companion jar in place.
constexpr char kStatusJar[] = "tarnhold-companion-neoforge-1.21.1-0.2.1.jar";

class StatusTest : public ServiceTest {
 protected:
  // Runs inside SetUp before New, so the manifest, reader and CDN reach the service. A failed
  // ASSERT here returns only from Configure.
  void Configure(Deps& d) override {
    stand_ = MakeStandIn("https://cdn.example.test");
    // Serves the companion jars from stand_ by file name, and returns an error for any other name.
    jar::Reader reader = [this](const std::string& f) -> Result<std::string> {
      for (size_t i = 0; i < stand_.jarFiles.size(); ++i) {
        if (stand_.jarFiles[i] == f) return stand_.jarBytes[i];
      }
      return Error("没有这个文件");
    };
    auto m = jar::parse(util::Dump(stand_.manifest), reader, "https://cdn.example.test");
    ASSERT_TRUE(m) << m.error().message();
    d.Manifest = *m;
    d.JarReader = reader;
    d.CDN = "https://cdn.example.test";
    // The facts match the neoforge row's game version and tested loader build.
    insts_->SetFacts("neo", "neoforge", "1.21.1", "21.1.265");
    fs::create_directories(dir_.path() / "mods");
    std::ofstream(dir_.path() / "mods" / kStatusJar, std::ios::binary) << stand_.jarBytes[0];
  }
  // An error fails the test, but an empty View is returned so the caller can go on.
  View Status() {
    auto v = svc_->StatusOf("neo");
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : View{};
  }
  StandIn stand_;
};

TEST_F(StatusTest, LiveLinkShowsTheModAndCompanions) {
  View v = Status();
  // Before any start, the link is "waiting" and the installed jar reads as ok.
  EXPECT_EQ(v.link.state, "waiting");
  EXPECT_EQ(v.client.size(), 3u);
  EXPECT_EQ(v.install.Mods[0].State, "ok");
  Run();
  ASSERT_TRUE(Live());
  // The name is trimmed before use, and the first companion gets id 1.
  auto c = svc_->Spawn({}, "neo", " 小方 ", "Steve", "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, 1);
  EXPECT_EQ(c->name, "小方");
  ASSERT_TRUE(fake_->SendStatus(
      OrderedJson{{"companions",
                   {{{"id", 1},
                     {"name", "小方"},
                     {"state", "dancing"},
                     {"lastResult", {{"op", "goto"}, {"result", "exploded"}}}}}}}));
  ASSERT_TRUE(Eventually([&] { return !Status().companions.empty(); }));
  v = Status();
  EXPECT_EQ(v.link.state, "live");
  EXPECT_FALSE(v.link.mod.empty());
  EXPECT_FALSE(v.link.session.empty());
  // An unknown state ("dancing") is shown as "busy", and an unknown result ("exploded") as
  // "failed".
  EXPECT_EQ(v.companions[0].state, "busy");
  ASSERT_TRUE(v.companions[0].lastResult);
  EXPECT_EQ(v.companions[0].lastResult->result, "failed");
  EXPECT_EQ(ToJson(v)["link"]["state"], "live");
  EXPECT_EQ(svc_->CompanionByID("neo", 1)->name, "小方");
  EXPECT_FALSE(svc_->CompanionByID("neo", 2));

  // Off in the file: "off" and no companions, though the client is still connected.
  WriteConfig("enabled=false\nport=" + std::to_string(port_) + "\ntoken=" + kToken + "\n");
  v = Status();
  EXPECT_EQ(v.link.state, "off");
  EXPECT_TRUE(v.companions.empty());
  EXPECT_TRUE(v.link.mod.empty());
}

// A view asked for while the link has just turned live and the service has not yet
// taken the mod's greeting: the client logs the connection in between.
class StatusAtTheGreetingTest : public StatusTest {
 protected:
  void Configure(Deps& d) override {
    StatusTest::Configure(d);
    // Captures a view from inside the client's log of the connection, which comes before the
    // service takes the greeting.
    d.Logf = [this](const std::string& line) {
      if (line.find("已连上伙伴模组") == std::string::npos) return;
      auto v = svc_->StatusOf("neo");
      std::lock_guard lock(mu_);
      if (v) atGreeting_.push_back(*v);
    };
  }
  std::vector<View> AtGreeting() {
    std::lock_guard lock(mu_);
    return atGreeting_;
  }
  std::vector<View> atGreeting_;
};

TEST_F(StatusAtTheGreetingTest, ALinkIsLiveInTheViewOnlyWithTheModItGreetedWith) {
  fake_->EditScript([](testsupport::FakeScript& s) {
    s.welcome["companions"] = {{{"id", 1}, {"name", "小方"}}};
  });
  Run();
  ASSERT_TRUE(Live());
  std::vector<View> seen = AtGreeting();
  ASSERT_EQ(seen.size(), 1u);
  // At that moment the view shows "connecting" with no mod and no companions, even though the
  // greeting already lists one.
  EXPECT_EQ(seen[0].link.state, "connecting");
  EXPECT_TRUE(seen[0].link.mod.empty());
  EXPECT_TRUE(seen[0].companions.empty());

  View now = Status();
  EXPECT_EQ(now.link.state, "live");
  EXPECT_FALSE(now.link.mod.empty());
  ASSERT_EQ(now.companions.size(), 1u);
  EXPECT_EQ(now.companions[0].name, "小方");
}

TEST_F(StatusTest, Controls) {
  // Refused before the link is asked.
  struct Case {
    std::function<Error()> call;
    int code;
    std::string text;
  } cases[] = {
      {[&] { return svc_->Spawn({}, "neo", "小方", "Ste ve", "").error(); }, 400,
       "玩家名「Ste ve」不对：要 1–20 个字母、数字、_、."},
      {[&] { return svc_->Spawn({}, "neo", "小方", "", std::string(21, 'a')).error(); }, 400,
       "玩家名「" + std::string(21, 'a') + "」不对：要 1–20 个字母、数字、_、."},
      {[&] { return svc_->Despawn({}, "neo", 0, false, false).error(); }, 400,
       "要说清楚移除哪个伙伴（companion），或者 all"},
      {[&] { return svc_->StopTasks({}, "neo", 0, false).error(); }, 400,
       "要说清楚停下哪个伙伴（companion），或者 all"},
      {[&] { return svc_->Spawn({}, "neo", "小方", "Steve_1.x", "").error(); }, 409,
       "现在没连着伙伴模组：要先开服、打开伙伴，等连上以后再试"},
      {[&] { return svc_->Despawn({}, "nope", 1, false, false).error(); }, 404,
       "服务器「nope」不存在"},
  };
  for (const Case& c : cases) {
    const Error e = c.call();
    EXPECT_EQ(e.code(), c.code) << c.text;
    EXPECT_EQ(e.message(), c.text);
  }
  // None of these calls opened a connection to the fake.
  EXPECT_EQ(fake_->Accepted(), 0);

  Run();
  ASSERT_TRUE(Live());
  auto removed = svc_->Despawn({}, "neo", 5, true, true);
  ASSERT_TRUE(removed) << removed.error().message();
  const auto sent = fake_->Received(kRequest);
  ASSERT_FALSE(sent.empty());
  auto req = *util::ParseOrderedJSON(sent.back().payload);
  // With "all" set, the request carries all and drop and no companion id, even though id 5 was
  // passed.
  EXPECT_EQ(req["all"], true);
  EXPECT_EQ(req["drop"], true);
  EXPECT_FALSE(req.contains("companion"));
  auto stopped = svc_->StopTasks({}, "neo", 3, false);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->empty());

  // The fake refuses spawn with code "limit", which the service returns as a 400 with its own
  // text.
  fake_->EditScript([](testsupport::FakeScript& s) { s.op_errors["spawn"] = "limit"; });
  auto refused = svc_->Spawn({}, "neo", "阿黄", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 400);
  EXPECT_EQ(refused.error().message(), "伙伴数量到上限了");
}

TEST_F(StatusTest, Settings) {
  // Switching on needs the companion jar; switching off always works.
  fs::remove(dir_.path() / "mods" / kStatusJar);
  // Turning on is refused while the companion jar is missing from mods.
  auto on = svc_->SetSettings("neo", true, {});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().code(), 400);
  EXPECT_EQ(on.error().message(), "先装伙伴模组，再打开");

  // A limit of 17 is refused with 400, and 6 is accepted and written.
  auto bad = svc_->SetSettings("neo", std::nullopt, Patch{.MaxCompanions = 17});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 400);

  auto limit = svc_->SetSettings("neo", std::nullopt, Patch{.MaxCompanions = 6});
  ASSERT_TRUE(limit) << limit.error().message();
  EXPECT_EQ(limit->settings.config.MaxCompanions, 6);

  fs::remove(ConfigPath(dir_.path()));
  auto off = svc_->SetSettings("neo", false, {});
  ASSERT_TRUE(off) << off.error().message();
  // Turning off with no config file succeeds and makes no file.
  EXPECT_FALSE(fs::exists(ConfigPath(dir_.path())));
  EXPECT_EQ(off->link.state, "off");
}

// The deny list is compared without regard to order, and zones by their box, so swapped min and
// max corners are equal. A changed limit, a changed coordinate or a missing zone make the configs
// differ.
TEST(SameConfig, OrderAndCornersDoNotMatter) {
  Config file;
  file.MaxCompanions = 4;
  file.AttackDeny = {"minecraft:villager", "minecraft:allay"};
  file.Zones = {
      Zone{.name = "base", .dim = "minecraft:overworld", .min = {10, 60, -5}, .max = {0, 70, 5}}};
  ModConfig applied{
      .maxCompanions = 4,
      .attackDeny = {"minecraft:allay", "minecraft:villager"},
      .zones = {Zone{
          .name = "base", .dim = "minecraft:overworld", .min = {0, 70, 5}, .max = {10, 60, -5}}}};
  EXPECT_TRUE(sameConfig(file, applied));
  applied.maxCompanions = 5;
  EXPECT_FALSE(sameConfig(file, applied));
  applied.maxCompanions = 4;
  applied.zones[0].max = {11, 60, -5};
  EXPECT_FALSE(sameConfig(file, applied));
  applied.zones.clear();
  EXPECT_FALSE(sameConfig(file, applied));
}

TEST(CheckName, Rules) {
  const std::string bad =
      "」里有不能用的字符（空格、@、/、、、冒号、逗号、< > \" \\ "
      "§）：玩家要在聊天里用「@名字」叫它";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"小方", ""},
      {"一二三四五六七八九十一二三四五六", ""},
      {"一二三四五六七八九十一二三四五六七", "伙伴的名字要 1–16 个字"},
      {"", "伙伴的名字要 1–16 个字"},
      {"a b", "伙伴的名字「a b" + bad},
      {"a@b", "伙伴的名字「a@b" + bad},
      {"a＠b", "伙伴的名字「a＠b" + bad},
      {"a，b", "伙伴的名字「a，b" + bad},
      {"a\tb", "伙伴的名字「a\tb" + bad},
      {"a\u3000b", "伙伴的名字「a\u3000b" + bad},
      {"a§b", "伙伴的名字「a§b" + bad},
  };
  for (const Case& c : cases) {
    Status s = CheckName(c.name);
    // A passing name compares as "".
    EXPECT_EQ(s ? "" : s.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace th::companion::testing
