// A player commands a companion in the game chat: the fake game server runs the fake mod
// with one companion whose tasks end after a second, the scripted provider has it follow
// the player, and the end of the task is told to that player alone.
#include <gtest/gtest.h>

#include "ai/service.h"
#include "ai_replies.h"
#include "catalog_fixture.h"
#include "companion/config.h"
#include "companion/service.h"
#include "events/bus.h"
#include "fixtures/fakecompanion.h"
#include "ops/oplog.h"
#include "support/eventually.h"
#include "support/fake_ai.h"
#include "support/free_port.h"

namespace th::ops::catalog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// TearDown shuts down companion services through ShutdownAll, since here the catalog makes its own
// service instead of the test.
class CompanionChatAcceptance : public testing::CatalogTest {
 protected:
  void TearDown() override {
    companion::ShutdownAll("测试结束");
    CatalogTest::TearDown();
  }
  // Sends one console command to neo; instance.command must answer ok.
  void Command(const std::string& cmd) {
    EXPECT_EQ(Value("instance.command", util::Dump(OrderedJson{{"cmd", cmd}, {"inst", "neo"}})),
              "ok");
  }
  // A missing file reads as empty, so polling loops can keep calling find on it.
  static std::string Read(const fs::path& file) { return util::ReadFile(file).value_or(""); }
};

TEST_F(CompanionChatAcceptance, SteveHasXiaoFangFollowHimAndHearsWhenItIsDone) {
  // The fake server's properties are overwritten to run the fake companion peer. Its file sets
  // companion 1 as 小方 owned by Steve, with tasks lasting one second.
  const fs::path dir = FakeServer("neo");
  ASSERT_TRUE(util::WriteFile(dir / "fakeserver.properties",
                              "companionPeer=" + th::testing::FakeCompanionPath() + "\n"));
  ASSERT_TRUE(
      util::WriteFile(dir / "fakecompanion.properties", "companion.1=小方,Steve\ntaskSeconds=1\n"));
  fs::create_directories(dir / "config" / "tarnhold");
  // A port of this test's own: another test process may run its fake mod meanwhile.
  ASSERT_TRUE(
      util::WriteFile(companion::ConfigPath(dir),
                      "enabled=true\nport=" + std::to_string(testsupport::FreePort()) + "\n"));
  // Switches the in-game AI on and lets only Steve use it.
  ASSERT_TRUE(
      util::WriteFile(dir / "gameai.json", R"({"v":2,"enabled":true,"allowed":["Steve"]})"));

  testsupport::FakeAI provider;
  // Answers in order: first a companion_follow tool call, then the text that appears in chat.
  provider.Script("/v1/chat/completions",
                  {testing::Reply(testing::SSECall("companion_follow", "{}")),
                   testing::Reply(testing::SSEText("好的，我跟着你"))});
  auto ai = ai::NewService(ai::ServiceOptions{.dir = root_ / "ai"});
  ASSERT_TRUE(ai->SetProvider({.Preset = "custom",
                               .Protocol = std::string("openai"),
                               .BaseURL = provider.base() + "/v1",
                               .Model = std::string("m1")}));
  // The catalog's own companion service listens on the process bus.
  bus_.Subscribe([](const events::Event& e) { events::Publish(e.type, e.Data()); });
  // The subscription above forwards manager events from bus_ to the process bus, where the
  // catalog's service listens. The Env gains only AI.
  Build([&](Env& env) { env.AI = ai; });

  EXPECT_EQ(Value("instance.start", R"({"inst":"neo"})"), "ok");
  ASSERT_TRUE(WaitState("neo", "running"));
  // The peer logs send WELCOME once the link is up.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Read(dir / "fakecompanion.log").find("send WELCOME") != std::string::npos; },
      60s));
  Command("join Steve");
  ASSERT_TRUE(WaitLine("neo", "Steve joined the game"));
  // @小方 addresses the companion by name, not the general AI prefix.
  Command("chat Steve @小方 跟着我");

  EXPECT_TRUE(
      WaitLine("neo", "[Tarnhold] 游戏内 AI 回复（全服可见）：[小方→Steve] 好的，我跟着你"));
  const std::string peer = Read(dir / "fakecompanion.log");
  EXPECT_NE(peer.find(R"(recv REQUEST {"companion":1,"player":"Steve","id":)"), std::string::npos)
      << peer;
  EXPECT_NE(peer.find(R"("op":"follow"})"), std::string::npos) << peer;
  // The task end goes to Steve alone. With taskSeconds=1, the time reads 1 秒.
  EXPECT_TRUE(WaitLine(
      "neo", "[Tarnhold] 伙伴「小方」的任务通知（只发给 Steve）：跟着 Steve 做完了：用时 1 秒。"));
  // The private notice reaches the server's stdin as a tellraw to Steve, with the name written as
  // JSON escapes.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return Read(dir / "fakeserver-stdin.log")
               .find(R"(tellraw Steve {"text":"[\u5c0f\u65b9] ","color":"aqua")") !=
           std::string::npos;
  }));
  const std::string in = Read(dir / "fakeserver-stdin.log");
  EXPECT_NE(in.find(R"("color":"white"}]})"), std::string::npos) << in;

  OrderedJson log;
  // Two game-AI entries: log[0] is the finished task and log[1] the ask that started it.
  ASSERT_TRUE(testsupport::Eventually([&] {
    log = Value("gameai.log", R"({"inst":"neo"})");
    return log.size() == 2;
  }));
  EXPECT_EQ(log[0]["kind"], "task");
  EXPECT_EQ(log[0]["actions"][0]["ok"], true);
  EXPECT_EQ(log[1]["kind"], "ask");

  // A second Log over the same folder reads what the service recorded: one companion action with
  // Steve as actor.
  ops::Log oplog(fs::path(app::DataDir()) / "logs" / "ops");
  auto acts = oplog.Query("", "", "companion.action", 10);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(acts[0].Src, "companion");
  EXPECT_EQ(acts[0].Actor, "Steve");
  EXPECT_EQ(acts[0].Inst, "neo");
  OrderedJson args = OrderedJson::parse(acts[0].Args);
  EXPECT_EQ(args["args"]["player"], "Steve");
  EXPECT_EQ(args["companion"], "小方");

  // The help reply lists the companions that exist, here only 小方.
  Command("chat Steve @AI /帮助");
  EXPECT_TRUE(WaitLine("neo", "也可以直接叫伙伴的名字，比如 @小方 你好（现有：小方）。"));

  // instance.stop answering ok is not yet stopped, so the state is awaited.
  EXPECT_EQ(Value("instance.stop", R"({"inst":"neo"})"), "ok");
  ASSERT_TRUE(WaitState("neo", "stopped"));
}

}  // namespace
}  // namespace th::ops::catalog
