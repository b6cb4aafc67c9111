// Companions from the chat: the tools offered, the lines that describe the companions,
// one action per tool call with its limits and texts, and the notice of a finished task.
#include <gtest/gtest.h>

#include <map>

#include "answer_fixture.h"
#include "chatai/gametext.h"
#include "chatai/turn.h"
#include "chatai/view.h"

namespace th::chatai {
namespace {

using namespace std::chrono_literals;
using testing::AnswerTest;
using testing::Call;
using testing::CallsReply;
using testing::Failed;
using testing::FakeCompanions;
using testing::TextReply;

// The only companion in the chat fixture's live set. It is owned by Steve and idle, with
// fractional Z and health to check number formatting.
const Companion kFang{.ID = 1,
                      .Name = "小方",
                      .Owner = "Steve",
                      .Dim = "minecraft:overworld",
                      .X = 10,
                      .Y = 64,
                      .Z = -3.5,
                      .Health = 19.5,
                      .MaxHealth = 20,
                      .State = "idle"};

TEST(CompanionTools, OnlyTheAnnouncedOnesInTableOrder) {
  // "spawn" has no tool and is dropped. The output follows a fixed table order, not the order of
  // the input.
  auto tools = companionToolList({"status", "spawn", "follow"});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "companion_follow");
  EXPECT_EQ(tools[1].Name, "companion_status");
  OrderedJson follow = OrderedJson::parse(tools[0].Schema);
  std::vector<std::string> keys;
  for (const auto& [k, v] : follow["properties"].items()) keys.push_back(k);
  // The schema keeps its properties in declared order; no property is required.
  EXPECT_EQ(keys, (std::vector<std::string>{"companion", "player", "timeout"}));
  EXPECT_FALSE(follow.contains("required"));
  EXPECT_EQ(follow["properties"]["companion"]["description"],
            "伙伴的名字；只有一个伙伴、或者玩家是叫着某个伙伴说的，可以不写");

  auto all = companionToolList(
      {"say", "stop", "give", "attack", "goto", "collect", "follow", "status", "despawn"});
  std::vector<std::string> names;
  for (const auto& t : all) names.push_back(t.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"companion_follow", "companion_collect", "companion_goto",
                                      "companion_attack", "companion_give", "companion_stop",
                                      "companion_say", "companion_status"}));
  // all[2] is goto, the only one here shown to require x and z.
  EXPECT_EQ(OrderedJson::parse(all[2].Schema)["required"], OrderedJson::parse(R"(["x","z"])"));
  EXPECT_FALSE(OrderedJson::parse(all[2].Schema)["properties"]["x"].contains("description"));
  EXPECT_TRUE(companionToolList({}).empty());
}

TEST(CompanionTools, Lines) {
  Companion busy{.ID = 2,
                 .Name = "Bob",
                 .Dim = "mymod:mines",
                 .X = 1.25,
                 .Health = 20,
                 .MaxHealth = 20,
                 .State = "working",
                 .Task = "采集 oak_log ×16"};
  Companion starting{.ID = 3, .Name = "Amy", .State = "starting"};
  // An overworld dimension loses its "minecraft:" prefix, while a mod dimension keeps it. Unset
  // fields print as 0, and an empty dimension leaves two spaces. Entries are joined with a
  // full-width semicolon.
  EXPECT_EQ(companionLines({kFang, busy, starting}),
            "小方（1 号，主人 Steve，空闲，血量 19.5/20，在 overworld 10, 64, -3.5）；"
            "Bob（2 号，忙：采集 oak_log ×16，血量 20/20，在 mymod:mines 1.25, 0, 0）；"
            "Amy（3 号，准备中，血量 0/0，在  0, 0, 0）");
  EXPECT_EQ(companionLines({}), "");
}

class CompanionChat : public AnswerTest {
 protected:
  void SetUp() override {
    AnswerTest::SetUp();
    // The mod offers four actions; goto and collect are absent, so their tools are not offered.
    comps_->live =
        LiveSet{.Companions = {kFang}, .Ops = {"follow", "status", "stop", "say"}, .Live = true};
  }
  void Build() { BuildTurn(0ms, 0ms, 0ms, comps_); }
  // The mod accepts every action; follow starts task 7.
  void Accepting() {
    // Sent is the arguments plus companion id 1, as the log records it. The empty "stopped" list
    // makes stop report that there was no task to stop.
    comps_->act = [](const FakeCompanions::Call& c) -> Result<ActResult> {
      ActResult r{.OK = true, .Companion = kFang};
      r.Sent = c.args;
      r.Sent["companion"] = 1;
      if (c.op == "follow") r.Task = TaskRef{.ID = 7, .Title = "跟着 Steve"};
      if (c.op == "stop") r.Reply = {{"ok", true}, {"stopped", OrderedJson::array()}};
      if (c.op == "status") r.Reply = {{"ok", true}, {"companions", {{{"id", 1}}}}};
      return r;
    };
  }
  std::vector<ops::Record> Actions() {
    return log_->Query("s", "companion", "companion.action", 100);
  }
  // The "companion.action" records that failed, with their arguments, by error.
  std::map<std::string, Json> Failures() {
    std::map<std::string, Json> out;
    for (const ops::Record& r : Actions()) {
      if (!r.OK) out[r.Err] = Json::parse(r.Args);
    }
    return out;
  }

  std::shared_ptr<FakeCompanions> comps_ = std::make_shared<FakeCompanions>();
};

TEST_F(CompanionChat, FollowWithoutAPlayerIsFilledAndLogged) {
  Accepting();
  Script({CallsReply({Call{"companion_follow", "{}"}}), TextReply("好的，我跟着你")});
  Build();
  // Calling the companion by name makes it the addressee in the user message.
  Say("Steve", "@小方 跟着我");

  // The tools: the mod's two in table order after the command tool.
  Json first = Json::parse(fake_.Requests()[0].body);
  std::vector<std::string> names;
  for (const auto& t : first["tools"]) names.push_back(t["function"]["name"]);
  // The command tool comes first, then the mod's actions in table order, not in the order of Ops.
  EXPECT_EQ(names,
            (std::vector<std::string>{"game_info", "run_command", "companion_follow",
                                      "companion_stop", "companion_say", "companion_status"}));
  const std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("\n6. 这台服务器有 Tarnhold 的 AI 伙伴"), std::string::npos);
  EXPECT_NE(system.find("要它干活时 companion 就填它"), std::string::npos);
  EXPECT_EQ(first["messages"][1]["content"],
            "提问的人：Steve（有执行命令的权限）\n"
            "伙伴：小方（1 号，主人 Steve，空闲，血量 19.5/20，在 overworld 10, 64, -3.5）\n"
            "这句话是对伙伴「小方」说的。\n问题：跟着我");

  auto calls = comps_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "follow");
  // The missing player is filled with the asker. The companion is not in the arguments the mod
  // gets; it shows up only in Sent and the log.
  EXPECT_EQ(calls[0].args, OrderedJson::parse(R"({"player":"Steve"})"));
  EXPECT_EQ(calls[0].origin.Player, "Steve");
  EXPECT_EQ(calls[0].origin.Companion, "小方");
  // No timeout was given, so the text says the task has no time limit.
  EXPECT_EQ(ToolResults(1), std::vector<std::string>{
                                "「小方」开始跟着 Steve了（任务 7，不限时）。做完或失败时 Tarnhold "
                                "会自动私下告诉 Steve，不用等它做完，直接用一句话回答玩家就行。"});

  Json e = LastEntry();
  EXPECT_EQ(e["companion"], "小方");
  ASSERT_EQ(e["actions"].size(), 1u);
  EXPECT_EQ(e["actions"][0], Json::parse(R"({"op":"follow","companion":"小方","title":"跟着 Steve",
                                             "ok":true,"task":7})"));
  auto recs = Actions();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Actor, "Steve");
  EXPECT_TRUE(recs[0].OK);
  EXPECT_EQ(Json::parse(recs[0].Args),
            Json::parse(R"({"op":"follow","args":{"player":"Steve","companion":1},
                            "companion":"小方","task":7})"));
}

TEST_F(CompanionChat, AFifthActionIsRefusedBeforeTheModIsAsked) {
  Accepting();
  const Call stop{"companion_stop", "{}"};
  // status does not count toward the four actions. The four stops fill the limit, so say is
  // refused without the mod being asked.
  Script({CallsReply({stop, stop, Call{"companion_status", "{}"}, stop, stop,
                      Call{"companion_say", R"({"text":"  §c你好\n "})"}}),
          TextReply("好了")});
  Build();
  Say("Steve", "@AI 让伙伴停下");
  auto calls = comps_->Calls();
  ASSERT_EQ(calls.size(), 5u);
  // status is sent with inventory defaulting to false.
  EXPECT_EQ(calls[2].args, OrderedJson::parse(R"({"inventory":false})"));
  auto results = ToolResults(1);
  ASSERT_EQ(results.size(), 6u);
  EXPECT_EQ(results[0], "「小方」本来就没有在做的任务。");
  EXPECT_EQ(results[2], wrapData(R"([{"id":1}])"));
  EXPECT_EQ(results[5], Failed("没有做：一个问题最多让伙伴做 4 件事。"));
  // The refused say is logged too, with its raw uncleaned text.
  EXPECT_EQ(Actions().size(), 6u);
  auto failed = Failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed["一个问题最多让伙伴做 4 件事"]["args"],
            Json::parse(R"({"text":"  §c你好\n "})"));
  Json e = LastEntry();
  ASSERT_EQ(e["actions"].size(), 6u);
  EXPECT_EQ(e["actions"][5]["reason"], "一个问题最多让伙伴做 4 件事");
}

TEST_F(CompanionChat, TheSayTextIsCleanedAndRefusalsAreTold) {
  // stop fails in the call itself, follow gets a refusal with a code, and say succeeds.
  comps_->act = [](const FakeCompanions::Call& c) -> Result<ActResult> {
    if (c.op == "stop") return Error("现在没连着伙伴模组（服务器没开、伙伴没启用，或者正在重连）");
    if (c.op == "say") return ActResult{.OK = true, .Sent = c.args};
    return ActResult{.OK = false, .Code = "limit", .Error = "伙伴数量到上限了", .Sent = c.args};
  };
  Script({CallsReply({Call{"companion_say", R"({"text":"  §c你好\n "})"},
                      Call{"companion_stop", R"({"all":true})"},
                      Call{"companion_follow", R"({"player":"Alex"})"},
                      Call{"companion_goto", R"({"x":1,"z":2})"}}),
          TextReply("好的")});
  Build();
  Say("Steve", "@AI 说你好");
  auto calls = comps_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The say text is trimmed and its § colour code removed before it reaches the mod.
  EXPECT_EQ(calls[0].args, OrderedJson::parse(R"({"text":"你好"})"));
  EXPECT_EQ(calls[2].args, OrderedJson::parse(R"({"player":"Alex"})"));
  EXPECT_EQ(ToolResults(1),
            (std::vector<std::string>{
                "伙伴已经说了。",
                Failed("没有做：现在没连着伙伴模组（服务器没开、伙伴没启用，或者正在重连）。"
                       "请用中文把原因告诉玩家。"),
                Failed("伙伴模组拒绝了（limit）：伙伴数量到上限了。请用中文把原因告诉玩家。"),
                Failed("没有这个工具：companion_goto")}));
  EXPECT_EQ(Actions().size(), 3u);
  auto failed = Failures();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed["现在没连着伙伴模组（服务器没开、伙伴没启用，或者正在重连）"]["args"],
            Json::parse(R"({"all":true})"));
  EXPECT_EQ(failed["伙伴数量到上限了"]["args"], Json::parse(R"({"player":"Alex"})"));
  Json e = LastEntry();
  EXPECT_EQ(e["actions"][2]["title"], "跟着 Alex");
  EXPECT_EQ(e["actions"][2]["reason"], "伙伴数量到上限了");
}

TEST_F(CompanionChat, ARevocationTakesEffectAtTheNextCall) {
  Accepting();
  auto accept = comps_->act;
  // The first action removes Steve from the allowed list, so the second stop is refused before the
  // mod is called.
  comps_->act = [this, accept](const FakeCompanions::Call& c) {
    EXPECT_TRUE(svc_->Update("s", Patch{.allowed = std::vector<std::string>{}}));
    return accept(c);
  };
  const Call stop{"companion_stop", "{}"};
  Script({CallsReply({stop, stop}), TextReply("好")});
  Build();
  Say("Steve", "@AI 停下");
  EXPECT_EQ(comps_->Calls().size(), 1u);
  EXPECT_EQ(ToolResults(1),
            (std::vector<std::string>{"「小方」本来就没有在做的任务。",
                                      Failed("没有做：Steve 的执行权限已经被服主收回。")}));
  auto failed = Failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed["Steve 的执行权限已经被服主收回"]["op"], "stop");
}

TEST_F(CompanionChat, NoCompanionToolsWithoutRightsOrLink) {
  Script({TextReply("要服主授权才行"), TextReply("好")});
  Build();
  // Without rights, only game_info is offered, and the system prompt says the owner must grant
  // permission.
  Say("Alex", "@AI 让小方跟着我");
  Json first = Json::parse(fake_.Requests()[0].body);
  ASSERT_EQ(first["tools"].size(), 1u);
  const std::string system = first["messages"][0]["content"];
  EXPECT_NE(system.find("告诉他要服主授权才行"), std::string::npos);
  EXPECT_EQ(system.find("companion 就填它"), std::string::npos);

  // With the link down, Steve keeps both base tools, but the companion section and the companion
  // line are gone.
  comps_->live.Live = false;
  Say("Steve", "@AI 你好");
  Json second = Json::parse(fake_.Requests()[1].body);
  EXPECT_EQ(second["tools"].size(), 2u);
  EXPECT_EQ(second["messages"][0]["content"].get<std::string>().find("\n6. "), std::string::npos);
  EXPECT_EQ(second["messages"][1]["content"], "提问的人：Steve（有执行命令的权限）\n问题：你好");
  EXPECT_TRUE(comps_->Calls().empty());
}

TEST_F(CompanionChat, FinishedTasksAreToldPrivatelyOrNoted) {
  Build();
  Logs();
  Finished done{.Inst = "s",
                .Origin = {.Player = "Steve", .Companion = "小方"},
                .Companion = "小方",
                .TaskID = 7,
                .Op = "follow",
                .Result = "done",
                .Text = "跟着 Steve 做完了：用时 1 秒。"};
  // A finished task goes to its player privately, as a white tellraw under the companion's name,
  // and is kept as a "task" entry.
  svc_->NotifyTask(done);
  auto sent = backend_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].log,
            "[Tarnhold] 伙伴「小方」的任务通知（只发给 Steve）：跟着 Steve 做完了：用时 1 秒。");
  EXPECT_EQ(sent[0].command, Tellraw("Steve", "[小方] ", done.Text, "white"));
  Json e = LastEntry();
  EXPECT_EQ(e["kind"], "task");
  EXPECT_EQ(e["private"], true);
  EXPECT_EQ(e["reply"], done.Text);
  EXPECT_EQ(e["actions"][0], Json::parse(R"({"op":"follow","companion":"小方",
      "title":"跟着 Steve 做完了：用时 1 秒。","ok":true,"task":7})"));

  // A failure is gray; an offline player gets a note instead.
  Finished failed = done;
  failed.Result = "failed";
  failed.Text = "跟着 Steve 失败了。";
  svc_->NotifyTask(failed);
  sent = backend_->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, Tellraw("Steve", "[小方] ", failed.Text, "gray"));
  Finished away = done;
  // The online check is case-sensitive, so "steve" counts as offline. Only a note is kept and
  // nothing is sent.
  away.Origin.Player = "steve";
  svc_->NotifyTask(away);
  EXPECT_TRUE(backend_->Take().empty());
  e = LastEntry();
  EXPECT_EQ(e["note"], "steve 不在线，没有发通知：跟着 Steve 做完了：用时 1 秒。");
  EXPECT_FALSE(e.contains("reply"));
  const size_t kept = StateFile()["history"].size();

  // A name the sender rule refuses, an unknown server, a switched-off chat AI: no trace.
  Finished bad = done;
  // A player name the sender rule refuses, an unknown instance, and a disabled chat AI each leave
  // nothing sent and no history entry.
  bad.Origin.Player = "Steve\" @a";
  svc_->NotifyTask(bad);
  Finished nowhere = done;
  nowhere.Inst = "nope";
  svc_->NotifyTask(nowhere);
  ASSERT_TRUE(svc_->Update("s", Patch{.enabled = false}));
  svc_->NotifyTask(done);
  EXPECT_TRUE(backend_->Take().empty());
  EXPECT_EQ(StateFile()["history"].size(), kept);
}

}  // namespace
}  // namespace th::chatai
