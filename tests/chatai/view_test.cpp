// The in-game AI page's view, settings changes, history and line test, and the two turn
// cases that change settings while a question runs or waits.
#include "chatai/view.h"

#include <gtest/gtest.h>

#include "answer_fixture.h"

namespace th::chatai {
namespace {

using namespace std::chrono_literals;
using testing::AnswerTest;
using testing::CallsReply;
using testing::RoomsTest;
using testing::RunCommand;
using testing::TextReply;

TEST(TopUsers, OrderNamesAndLimit) {
  std::map<std::string, int64_t> asks = {{"steve", 3}, {"alex", 2}, {"zed", 0}, {"bob", 1}};
  std::map<std::string, int64_t> comp = {{"bob", 1}, {"carl", 4}};
  // Counts are keyed in lower case and merged, with asks plus companion calls as the total; zed at
  // 0 is dropped. Rows sort by total: carl 4, steve 3, then alex and bob at 2 each, ordered by
  // name. Written forms come from the three name lists.
  auto top = topUsers(asks, comp, {"STEVE", "Bob"}, {"Steve"}, {"ALEX"});
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].Name, "carl");  // no written form known: the key
  EXPECT_EQ(top[0].Companion, 4);
  EXPECT_EQ(top[1].Name, "Steve");  // online overrides seen
  EXPECT_EQ(top[2].Name, "ALEX");   // equal totals (2): by name
  EXPECT_EQ(top[3].Name, "Bob");
  EXPECT_EQ(top[3].Count, 1);
  EXPECT_EQ(top[3].Companion, 1);

  std::map<std::string, int64_t> many;
  for (int i = 0; i < 21; ++i) many[fmt::format("p{:02}", i)] = 5;
  // All 21 players have 5: the list stops at 20 in name order, so p20 falls off.
  auto twenty = topUsers(many, {}, {}, {}, {});
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.front().Name, "p00");
  EXPECT_EQ(twenty.back().Name, "p19");
}

TEST(TokenPrice, BlendsByThisMonthsMix) {
  ai::ModelPrice p{.found = true, .currency = "USD", .input = 3, .output = 15, .note = "n"};
  auto none = tokenPrice(p, ai::Totals{});
  ASSERT_TRUE(none);
  // With no usage this month, the blend assumes 90% input and 10% output: 0.9·3 + 0.1·15 = 4.2 per
  // million.
  EXPECT_DOUBLE_EQ(none->PerMillion, 0.9 * 3 + 0.1 * 15);
  EXPECT_EQ(none->Currency, "USD");
  EXPECT_EQ(none->Note, "n");
  p.cacheRead = 0.3;
  ai::Totals month{.Input = 100, .Output = 100, .CacheRead = 200, .CacheWrite = 100};
  // Weighted by the month's tokens: input 100·3, output 100·15, cache read 200·0.3, and cache
  // write 100·3 at the input price since no cache-write price is set; 2160 over 500 tokens gives
  // 4.32.
  EXPECT_DOUBLE_EQ(tokenPrice(p, month)->PerMillion, (300 + 1500 + 60 + 300) / 500.0);
  // No price at all, or a price that was not found, gives no result rather than zero.
  EXPECT_FALSE(tokenPrice(std::nullopt, month));
  EXPECT_FALSE(tokenPrice(ai::ModelPrice{.found = false}, month));
  auto local = tokenPrice(ai::ModelPrice{.found = true, .local = true}, month);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Local);
  // A local model serialises as a zero price flagged local, with no currency or note.
  EXPECT_EQ(ToJson(*local), OrderedJson({{"perMillion", 0.0}, {"local", true}}));
}

class ViewTest : public RoomsTest {
 protected:
  // OrderedJson keeps ToJson's key order, which the key check below relies on.
  OrderedJson Json(const View& v) { return ToJson(v); }
};

TEST_F(ViewTest, PlayersMergeAndOrder) {
  // Allowed names come from settings alone, so zoe is listed without being online or on any server
  // list.
  WriteSettings(R"({"v":2,"enabled":true,"allowed":["ALEX","zoe"]})");
  backend_->SetOnline({"Steve", "Alex"});
  backend_->SetLists(
      chatai::Players{.Whitelist = {"steve", "bob"}, .Ops = {"Steve"}, .WhitelistOn = true});
  Build();
  // The help ask marks Alex as seen without calling the AI.
  Say("Alex", "@AI /帮助");
  auto v = svc_->ViewOf("s");
  ASSERT_TRUE(v) << v.error().message();
  std::vector<std::string> names;
  for (const auto& p : v->Players) names.push_back(p.Name);
  // Online players come first, then the rest, each part in name order; Steve's spellings across
  // the lists merge case-insensitively.
  EXPECT_EQ(names, (std::vector<std::string>{"Alex", "Steve", "bob", "zoe"}));
  const PlayerView& steve = v->Players[1];
  EXPECT_TRUE(steve.Online && steve.Whitelist && steve.Op);
  // Steve is online, whitelisted and an op, yet not in allowed: authority comes only from the
  // allowed list.
  EXPECT_FALSE(steve.Allowed);
  EXPECT_TRUE(v->Players[0].Allowed);  // "ALEX" authorised, named as online
  EXPECT_TRUE(v->Players[0].Seen);
  EXPECT_TRUE(v->WhitelistOn);
  EXPECT_TRUE(v->Supported);
  EXPECT_TRUE(v->Running);
  EXPECT_TRUE(v->OnlineMode);

  OrderedJson j = Json(*v);
  std::vector<std::string> keys;
  for (auto& [k, val] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "settings", "defaults", "templates", "ai",
                                            "today", "players", "whitelistOn", "onlineMode",
                                            "running", "local"}));
  EXPECT_EQ(
      j["defaults"],
      OrderedJson({{"cooldown", 8}, {"perPlayer", 60}, {"perServer", 300}, {"budget", 500000}}));
  EXPECT_EQ(j["templates"].size(), 10u);
  // No AI configured: the missing text and the quota fields, nothing else.
  EXPECT_EQ(j["ai"]["enabled"], false);
  EXPECT_FALSE(j["ai"]["missing"].get<std::string>().empty());
  EXPECT_FALSE(j["ai"].contains("provider"));
  EXPECT_FALSE(j["ai"].contains("price"));
  EXPECT_EQ(j["ai"]["quotaUsed"], 0);
  EXPECT_EQ(j["ai"]["quotaLimit"], 0);
  // Each player entry lists its flags in this fixed order.
  EXPECT_EQ(j["players"][0], OrderedJson({{"name", "Alex"},
                                          {"online", true},
                                          {"whitelist", false},
                                          {"op", false},
                                          {"seen", true},
                                          {"allowed", true}}));
}

TEST_F(ViewTest, ProxyServersAndAConfiguredAI) {
  // A proxy core is reported as unsupported, and a stopped status as not running.
  backend_->SetInfo(chatai::Info{.Core = "velocity", .Status = "stopped", .Proxy = true});
  backend_->SetLists(chatai::Players{.OnlineMode = false});
  ConfigureAI();
  Build();
  auto v = svc_->ViewOf("s");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Supported);
  EXPECT_FALSE(v->Running);
  EXPECT_FALSE(v->OnlineMode);
  EXPECT_TRUE(v->AI.Enabled);
  EXPECT_EQ(v->AI.Provider, "自定义的 AI 服务");
  EXPECT_EQ(v->AI.Model, "m1");
  EXPECT_EQ(v->Players.size(), 1u);  // Steve, online
  // An unknown server name yields an error that names it.
  EXPECT_EQ(svc_->ViewOf("nope").error().message(), "服务器「nope」不存在");
}

TEST_F(ViewTest, UpdateSavesAndAFailedSaveKeepsTheOldSettings) {
  Build();
  // Update applies the patch in memory and writes it to gameai.json.
  auto v = svc_->Update("s", Patch{.enabled = true, .allowed = std::vector<std::string>{"Steve"}});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Settings.Allowed, std::vector<std::string>{"Steve"});
  EXPECT_TRUE(svc_->SettingsOf("s")->Enabled);
  EXPECT_EQ(loadSettings(dir_.path()).Allowed, std::vector<std::string>{"Steve"});

  // An invalid prefix is refused with the same message checkPrefix gives, and nothing is saved.
  auto bad = svc_->Update("s", Patch{.prefix = std::string("")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), checkPrefix("").error().message());

  // The file cannot be replaced: a folder holds its name.
  std::filesystem::remove(dir_.path() / "gameai.json");
  std::filesystem::create_directories(dir_.path() / "gameai.json" / "x");
  // The save fails because the path is now a directory; the settings in memory must stay as they
  // were, so enabled is still true.
  auto failed = svc_->Update("s", Patch{.enabled = false});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("保存游戏内 AI 的设置失败："))
      << failed.error().message();
  EXPECT_TRUE(svc_->SettingsOf("s")->Enabled);
}

TEST_F(ViewTest, History) {
  // A zero cooldown lets the three help asks through one after another.
  WriteSettings(R"({"v":2,"enabled":true,"cooldown":0,"custom":["cooldown"]})");
  Build();
  for (int i = 0; i < 3; ++i) {
    Say("Steve", "@AI /帮助");
    clock_.Advance(61s);  // past the spam window
  }
  auto h = svc_->History("s", 2);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_GT(h->at(0).t, h->at(1).t);  // newest first
  // A count of 0, a count larger than the history, or a negative count each returns the whole
  // history.
  for (int64_t n : {0, 500, -1}) EXPECT_EQ(svc_->History("s", n)->size(), 3u) << n;
  EXPECT_FALSE(svc_->History("nope", 5));
}

TEST_F(ViewTest, TestExplainsALine) {
  WriteSettings(R"({"v":2,"enabled":true,"allowed":["Steve"]})");
  backend_->SetOnline({"Steve"});
  Build();
  auto line = [](const std::string& who, const std::string& text) {
    return "[20:15:31] [Server thread/INFO]: <" + who + "> " + text;
  };
  struct Row {
    std::string line;
    std::string want;
  };
  for (const Row& r : std::vector<Row>{
           {line("Steve", "@AI /私 你好"),
            "Steve 提问「你好」：回答只发给 Steve；Steve 有执行权限，可以让 AI 执行打开了的命令"},
           {line("Steve", "@AI /问 下雨"),
            "Steve 提问「下雨」：回答全服可见；用了 /问，这次不给执行命令的工具"},
           {line("Alex", "@AI 你好"),
            "Alex 提问「你好」：回答全服可见；Alex 没有执行权限，只回答。注意：Alex "
            "现在不在线，实际运行时不在线的人说的话不处理"},
           {line("Steve", "@AI /帮助"), "私发帮助给 Steve，不调用 AI"},
           {line("Steve", "@AI /额度"), "私发 Steve 今天还能问几次，不调用 AI"},
           {line("Steve", "@AI /私你好"), "选项和问题之间没有空格：私发提示给 Steve，不调用 AI"},
           {line("Steve", "@AI /啥 你好"), "未知选项 /啥：私发提示给 Steve，不调用 AI"},
           {line("Steve", "你好"),
            "Steve 的聊天，不触发：正文不是以触发前缀（@AI）开头的，或者前缀后面直接跟着别的字"},
       }) {
    // Test explains a line without running it; the third argument is a patch applied only for this
    // check.
    auto got = svc_->Test("s", r.line, std::nullopt);
    ASSERT_TRUE(got) << r.line;
    EXPECT_EQ(got->Result, r.want) << r.line;
  }
  auto off = svc_->Test("s", line("Steve", "@AI 你好"), Patch{.enabled = false});
  // With a patch switching the AI off, the explanation ends by noting that it is off.
  EXPECT_TRUE(off->Result.ends_with("。游戏内 AI 现在是关着的"));
  auto other = svc_->Test("s", line("Steve", "!ai 你好"), Patch{.prefix = std::string("!ai")});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->hit.Ask.has_value());
  EXPECT_EQ(svc_->SettingsOf("s")->Prefix, "@AI");  // nothing saved
  auto bad = svc_->Test("s", line("Steve", "@AI 你好"), Patch{.prefix = std::string("a b")});
  ASSERT_FALSE(bad);
  // A patch with a bad prefix fails the check with checkPrefix's message.
  EXPECT_EQ(bad.error().message(), checkPrefix("a b").error().message());
  OrderedJson j = ToJson(*svc_->Test("s", line("Steve", "@AI 你好"), std::nullopt));
  EXPECT_EQ(j["player"], "Steve");
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["authorized"], true);
  EXPECT_TRUE(j.contains("ask"));
}

TEST_F(AnswerTest, RightsRevokedBetweenCalls) {
  // The hook runs as the first command reaches the server and takes Steve's rights away in the
  // middle of the reply.
  replying_->OnSend("weather clear", [this] {
    ASSERT_TRUE(svc_->Update("s", Patch{.allowed = std::vector<std::string>{}}));
  });
  Script({CallsReply({RunCommand("weather clear"), RunCommand("time set day")}), TextReply("好")});
  BuildTurn(50ms);
  Say("Steve", "@AI 晴天白天");
  std::vector<std::string> r = ToolResults(1);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].starts_with("已执行：weather clear")) << r[0];
  // The second call in the same reply is checked again and refused with the reason for the
  // revocation.
  EXPECT_EQ(r[1], testing::Failed("没有执行：Steve 的执行权限已经被服主收回。"));
}

TEST_F(AnswerTest, SettingsOffWhileQueued) {
  // Steve's turn is inside its command when the owner switches the AI off, and Alex's
  // question has been accepted by then: it waits behind Steve's.
  replying_->OnSend("weather clear", [this] {
    // Waits until Alex's question is counted as well, so it is already queued when the AI is
    // switched off.
    ASSERT_TRUE(testsupport::Eventually([&] { return svc_->ViewOf("s")->Today.Count == 2; }));
    ASSERT_TRUE(svc_->Update("s", Patch{.enabled = false}));
  });
  // The third scripted reply stays unused when Alex's question is dropped.
  Script({CallsReply({RunCommand("weather clear")}), TextReply("第一个"), TextReply("第二个")});
  BuildTurn(50ms);
  svc_->OnLine("s", ChatLine("Steve", "@AI 一"));
  svc_->OnLine("s", ChatLine("Alex", "@AI 二"));
  svc_->Drain();
  // Alex's queued question is dropped once the AI is off: it never reaches the provider, the
  // history, the op log or the logs.
  EXPECT_EQ(fake_.Count(testing::kChatPath), 2u);  // Steve's two requests only
  EXPECT_EQ(StateFile()["history"].size(), 1u);
  EXPECT_EQ(OpLog("gameai.ask").size(), 1u);
  for (const std::string& l : Logs()) EXPECT_EQ(l.find("Alex"), std::string::npos) << l;
}

}  // namespace
}  // namespace th::chatai
