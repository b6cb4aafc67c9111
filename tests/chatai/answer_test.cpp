// The answering turn against a scripted provider: tools, commands and their output, the
// turn's limits, failures, and what reaches the game, the history and the operation log.
#include <gtest/gtest.h>

#include "answer_fixture.h"
#include "chatai/gametext.h"
#include "chatai/turn.h"

namespace th::chatai {
namespace {

using namespace std::chrono_literals;
using testing::AnswerTest;
using testing::CallsReply;
using testing::Echo;
using testing::Failed;
using testing::kChatPath;
using testing::kHome;
using testing::kSecret;
using testing::Line;
using testing::RunCommand;
using testing::TextReply;

// The console log prefixes of a public reply and of a reply sent only to Steve.
const std::string kPublic = "[Tarnhold] 游戏内 AI 回复（全服可见）：[AI→Steve] ";
const std::string kPrivate = "[Tarnhold] 游戏内 AI 回复（只发给 Steve）：[AI] ";

// Needs an exact match of a whole line, not a substring.
bool Has(const std::vector<std::string>& logs, const std::string& line) {
  return std::find(logs.begin(), logs.end(), line) != logs.end();
}

// The scenario file scripts both provider replies, so the second request carries the one tool
// result.
TEST_F(AnswerTest, WeatherClearThenText) {
  replying_->Reply("weather clear", {{0ms, Line("Changing to clear weather")}});
  auto scenario =
      util::ReadFile(std::string(TH_SOURCE_DIR) + "/tests/fixtures/fakeai/gamechat_weather.json");
  ASSERT_TRUE(scenario);
  // An empty string from LoadScenario means the scenario loaded.
  ASSERT_EQ(fake_.LoadScenario(*scenario), "");
  BuildTurn();
  Say("Steve", "@AI 把天气改成晴天");

  std::vector<std::string> logs = Logs();
  EXPECT_TRUE(Has(logs, "[Tarnhold] 游戏内 AI 替 Steve 执行：/weather clear"));
  EXPECT_TRUE(Has(logs, kPublic + "好了，天晴了"));
  ASSERT_EQ(fake_.Count(kChatPath), 2u);
  std::vector<std::string> results = ToolResults(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0],
            "已执行：weather clear\n服务器的输出：\n" + wrapData("Changing to clear weather"));

  // The first request: the system prompt for a player with rights, the tools, the user message.
  Json first = Json::parse(fake_.Requests()[0].body);
  EXPECT_NE(first["messages"][0]["content"].get<std::string>().find("run_command"),
            std::string::npos);
  EXPECT_EQ(first["messages"][1]["content"],
            "提问的人：Steve（有执行命令的权限）\n问题：把天气改成晴天");
  // Steve is on the allowed list, so both tools are offered, with game_info first.
  ASSERT_EQ(first["tools"].size(), 2u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "game_info");
  EXPECT_EQ(first["tools"][1]["function"]["name"], "run_command");

  Json e = LastEntry();
  EXPECT_EQ(e["kind"], "ask");
  EXPECT_EQ(e["reply"], "好了，天晴了");
  ASSERT_EQ(e["commands"].size(), 1u);
  EXPECT_EQ(e["commands"][0]["command"], "weather clear");
  EXPECT_EQ(e["commands"][0]["run"], "weather clear");
  EXPECT_EQ(e["commands"][0]["ok"], true);
  EXPECT_EQ(e["commands"][0]["output"], "Changing to clear weather");
  EXPECT_EQ(e["usage"]["input"], 940);
  // This is the only turn so far, so the state's token counter equals the usage logged for the
  // ask.
  EXPECT_EQ(StateFile()["counters"]["tokens"], 966);

  auto asks = OpLog("gameai.ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks[0].OK);
  EXPECT_EQ(asks[0].Actor, "Steve");
  Json args = Json::parse(asks[0].Args);
  // Seven is the character count of the question after "@AI " is stripped, not its byte count.
  EXPECT_EQ(args["chars"], 7);
  EXPECT_EQ(args["result"], "ask");
  EXPECT_EQ(args["commands"], 1);
  EXPECT_EQ(args["usage"], 966);

  // The op log keeps the question's length but not its text.
  EXPECT_EQ(asks[0].Args.find("天气"), std::string::npos);
  auto cmds = OpLog("gameai.command");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(Json::parse(cmds[0].Args)["run"], "weather clear");
  // The scenario goes on with a request for op: it never reaches the server.
  Say("Steve", "@AI 给我 op");
  EXPECT_EQ(ToolResults(3).at(0),
            Failed("没有执行：op 命令永远不允许游戏内 AI 执行。请用中文把原因告诉玩家。"));
  EXPECT_TRUE(Has(Logs(), kPublic + "这个命令不能替你执行，可以找服主。"));
  for (const auto& s : replying_->Take()) EXPECT_FALSE(s.command.starts_with("op")) << s.command;
}

// A turn makes at most four provider requests. The fourth reply's call is not run, so the op runs
// three times. Without text in that reply, the turn fails with kTooComplex sent privately. With
// text, that text becomes the public reply.
TEST_F(AnswerTest, AToolInEveryReply) {
  struct Row {
    std::string lastText;
    std::string said;  // the console line
    std::string err;
  };
  for (const Row& row : std::vector<Row>{
           {"", kPrivate + kTooComplex, "请求 AI 的次数到上限了"},
           {"先说到这里", kPublic + "先说到这里", ""},
       }) {
    SCOPED_TRACE(row.lastText);
    // Both rows share one fixture, so the run counter is reset and the request count is taken as a
    // difference.
    infoRuns_ = 0;
    Script({CallsReply({{"game_info"}}), CallsReply({{"game_info"}}), CallsReply({{"game_info"}}),
            CallsReply({{"game_info"}}, row.lastText), TextReply("不该有第五次")});
    BuildTurn();
    const size_t before = fake_.Count(kChatPath);
    Say("Steve", "@AI 服务器怎么样");
    EXPECT_EQ(fake_.Count(kChatPath) - before, 4u);
    EXPECT_EQ(infoRuns_, 3);
    EXPECT_TRUE(Has(Logs(), row.said));
    Json e = LastEntry();
    EXPECT_EQ(e["kind"], row.err.empty() ? "ask" : "failed");
    EXPECT_EQ(e.value("err", ""), row.err);
  }
}

// The unknown tool does not count toward the limit of six. Results 1 to 6 are real runs and result
// 7 is refused.
TEST_F(AnswerTest, SevenCallsInOneReply) {
  std::vector<testing::Call> calls{{"no_such"}};
  for (int i = 0; i < 7; ++i) calls.push_back({"game_info"});
  Script({CallsReply(calls), TextReply("Paper 1.20.1")});
  BuildTurn();
  Say("Steve", "@AI 版本");
  std::vector<std::string> r = ToolResults(1);
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], Failed("没有这个工具：no_such"));
  // Masked, then fenced.
  EXPECT_EQ(r[1], wrapData(R"({"core":"Paper","mc":"1.20.1","dir":"<用户目录>/srv"})"));
  EXPECT_EQ(r[6], r[1]);
  EXPECT_EQ(r[7],
            Failed("这个问题已经调用了 6 次工具，到上限了，没有执行。请根据已经拿到的信息回答。"));
  EXPECT_EQ(infoRuns_, 6);
}

// The op refusal does not use up a slot, but the failed send does. So weather clear, time set day
// and weather rain fill the three slots, and time set night is refused.
TEST_F(AnswerTest, CommandCountsGateRefusalsAndFailedSends) {
  replying_->Fail("time set day");
  Script(
      {CallsReply({RunCommand("op Steve"), RunCommand("weather clear"), RunCommand("time set day"),
                   RunCommand("weather rain"), RunCommand("time set night")}),
       TextReply("做了一部分")});
  // A 50 ms wait is rounded up to 1 second in the text sent to the provider.
  BuildTurn(50ms);
  Say("Steve", "@AI 全都做");
  std::vector<std::string> r = ToolResults(1);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], Failed("没有执行：op 命令永远不允许游戏内 AI 执行。请用中文把原因告诉玩家。"));
  EXPECT_TRUE(r[1].starts_with("已执行：weather clear\n")) << r[1];
  EXPECT_EQ(r[2], Failed("没有执行：写不进服务器：服务器没有在运行"));
  EXPECT_TRUE(r[3].starts_with("已执行：weather rain\n")) << r[3];
  EXPECT_EQ(r[4], Failed("没有执行：一个问题最多执行 3 条命令。"));
  // One silent command within 50 ms: the window is told in whole seconds.
  EXPECT_EQ(r[1], "已执行：weather clear\n服务器的输出：\n" + wrapData("（1 秒内服务器没有输出）"));

  Json cmds = LastEntry()["commands"];
  ASSERT_EQ(cmds.size(), 5u);
  // A refused command has no "run"; a failed send has "run" with ok false.
  EXPECT_FALSE(cmds[0].contains("run"));
  EXPECT_EQ(cmds[0]["reason"], "op 命令永远不允许游戏内 AI 执行");
  EXPECT_EQ(cmds[2]["run"], "time set day");
  EXPECT_EQ(cmds[2]["ok"], false);
  EXPECT_EQ(cmds[4]["reason"], "一个问题最多执行 3 条命令");

  auto logged = OpLog("gameai.command");
  ASSERT_EQ(logged.size(), 5u);
  size_t failed = 0;
  for (const auto& rec : logged) failed += rec.OK ? 0 : 1;
  // Three failures: the op refusal, the failed send, and the limit.
  EXPECT_EQ(failed, 3u);
  std::string stdinLike;
  for (const auto& s : replying_->Take()) stdinLike += s.command + "\n";
  EXPECT_EQ(stdinLike.find("op "), std::string::npos);
  EXPECT_EQ(stdinLike.find("time set night"), std::string::npos);
}

// With the default wait, a silent command is told as 2 seconds without output, and its history
// entry has no "output" key.
TEST_F(AnswerTest, SilenceIsToldWithTheWindow) {
  Script({CallsReply({RunCommand("weather clear")}), TextReply("好了")});
  BuildTurn();
  Say("Steve", "@AI 晴天");
  EXPECT_EQ(ToolResults(1).at(0),
            "已执行：weather clear\n服务器的输出：\n" + wrapData("（2 秒内服务器没有输出）"));
  EXPECT_FALSE(LastEntry()["commands"][0].contains("output"));
}

TEST_F(AnswerTest, LocateWaitsForItsFinalLine) {
  // A progress line at once; the answer after more than the settle time; a late line
  // after the settle time that is not captured.
  replying_->Reply(
      "locate structure minecraft:village_plains",
      {{0ms, Line("Searching for the structure, this may take a while")},
       {700ms, Line("The nearest minecraft:village_plains is at [-208, ~, 112] (243 blocks away)")},
       {2500ms, Line("Saving the game (this may take a moment!)")}});
  // The mixed-case id is lowercased before sending, which is why it matches the lowercase key in
  // Reply.
  Script(
      {CallsReply({RunCommand("locate structure Minecraft:Village_Plains")}), TextReply("在西边")});
  // The 10 s slow wait lets the 700 ms answer line in, but output still stops before the 2500 ms
  // line.
  BuildTurn(0ms, 10s);
  Say("Steve", "@AI 最近的村庄");
  Json c = LastEntry()["commands"][0];
  EXPECT_EQ(c["run"], "locate structure minecraft:village_plains");
  EXPECT_EQ(c["output"],
            "Searching for the structure, this may take a while\nThe nearest "
            "minecraft:village_plains is at [-208, ~, 112] (243 blocks away)");
}

// An empty reply after a command is replaced by a summary of what ran. "/私" sends it privately.
TEST_F(AnswerTest, EmptyTextAfterACommandSaysWhatWasDone) {
  replying_->Reply("time set day", {{0ms, Line("Set the time to 1000")}});
  Script({CallsReply({RunCommand("time set day")}), TextReply("")});
  BuildTurn();
  Say("Steve", "@AI /私 天亮");
  EXPECT_TRUE(Has(Logs(), kPrivate + "已执行：time set day"));
  EXPECT_EQ(LastEntry()["reply"], "已执行：time set day");
}

TEST_F(AnswerTest, TimeLimit) {
  // A 5 s delay before the reply starts is longer than the 200 ms limit, so the turn fails with
  // the timeout text.
  testsupport::AIReply slow = TextReply("太晚了");
  slow.head_delay = 5s;
  Script({slow});
  BuildTurn(0ms, 0ms, 200ms);
  Say("Steve", "@AI 你好");
  EXPECT_TRUE(Has(Logs(), kPrivate + "AI 回复超时了，请稍后再问。"));
  Json e = LastEntry();
  EXPECT_EQ(e["kind"], "failed");
  EXPECT_TRUE(e["err"].get<std::string>().starts_with("回复超时（200ms）：")) << e["err"];
  auto asks = OpLog("gameai.ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_FALSE(asks[0].OK);
}

// A reply cut at "length" runs none of its calls, not even game_info, and each call gets the same
// truncation error.
TEST_F(AnswerTest, CutAtTheOutputLimitRunsNoCall) {
  Script({CallsReply({RunCommand("weather clear"), {"game_info"}}, "", "length"),
          TextReply("没做成")});
  BuildTurn();
  Say("Steve", "@AI 晴天");
  std::vector<std::string> r = ToolResults(1);
  ASSERT_EQ(r.size(), 2u);
  for (const auto& t : r) {
    EXPECT_EQ(t, Failed("回复到了输出上限被截断，这次调用的参数可能不完整，没有执行。"));
  }
  EXPECT_EQ(infoRuns_, 0);
  EXPECT_TRUE(LastEntry()["commands"].is_null() || LastEntry()["commands"].empty());
  for (const auto& s : replying_->Take())
    EXPECT_FALSE(s.command.starts_with("weather")) << s.command;
}

// Alex is not on the allowed list, so only game_info is offered, and a run_command call is
// answered as an unknown tool. With "/问", Steve's question is marked as answer-only.
TEST_F(AnswerTest, UnauthorisedPlayersGetNoCommandTool) {
  Script({CallsReply({RunCommand("weather clear")}), TextReply("这次只能回答问题")});
  BuildTurn();
  Say("Alex", "@AI 晴天");
  Json first = Json::parse(fake_.Requests()[0].body);
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["messages"][1]["content"], "提问的人：Alex（没有执行命令的权限）\n问题：晴天");
  EXPECT_EQ(ToolResults(1).at(0), Failed("没有这个工具：run_command"));
  Say("Steve", "@AI /问 晴天");
  EXPECT_EQ(Messages(2)[1]["content"],
            "提问的人：Steve（有执行命令的权限，但这次用了 /问：只回答，不执行命令）\n问题：晴天");
}

// The question and the op's error both hold kHome and kSecret. No request body may contain either,
// and the home folder shows as its placeholder.
TEST_F(AnswerTest, ProviderBodiesHoldPlaceholders) {
  infoFails_ = true;
  Script({CallsReply({{"game_info"}}), TextReply("看不到")});
  BuildTurn();
  Say("Steve", std::string("@AI 我的文件在 ") + kHome + "/mc，密钥 " + kSecret);
  for (const auto& req : fake_.Requests()) {
    EXPECT_EQ(req.body.find(kHome), std::string::npos) << req.body;
    EXPECT_EQ(req.body.find(kSecret), std::string::npos) << req.body;
  }
  EXPECT_NE(fake_.Requests()[0].body.find("<用户目录>/mc"), std::string::npos);
  EXPECT_EQ(ToolResults(1).at(0), Failed("查不到服务器信息：读不到 <用户目录>/srv"));
}

// Text that is only whitespace counts as no reply. An HTTP 400 is told as a connection failure.
// Both rows end as "failed".
TEST_F(AnswerTest, ProviderFailures) {
  struct Row {
    std::vector<testsupport::AIReply> script;
    std::string said;
  };
  for (const Row& row : std::vector<Row>{
           {{TextReply("   ")}, kPrivate + "AI 没有给出回复，换个说法再问一次。"},
           {{testsupport::AIReply{.status = 400,
           .content_type = "application/json",
           .body = R"({"error":{"message":"bad"}})"}},
            kPrivate + "AI 暂时连不上，请稍后再问。"},
       }) {
    Script(row.script);
    BuildTurn();
    Say("Steve", "@AI 你好");
    EXPECT_TRUE(Has(Logs(), row.said));
    EXPECT_EQ(LastEntry()["kind"], "failed");
  }
}

}  // namespace
}  // namespace th::chatai
