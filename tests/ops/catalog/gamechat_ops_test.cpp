// The in-game chat AI in the catalog: game.info, its helpers, the in-game AI page's
// operations, and a fake game server whose players address the AI through its console
// and have it run a command through a scripted AI provider.
#include "ops/catalog/gamechat_ops.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>

#include "ai/service.h"
#include "ai_replies.h"
#include "catalog_fixture.h"
#include "chatai/gametext.h"
#include "chatai/settings.h"
#include "chatai/state.h"
#include "ops/oplog.h"
#include "support/eventually.h"
#include "support/fake_ai.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kLAN;
using testing::Reply;
using testing::SSECall;
using testing::SSEText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Caller kGame{.Source = "gamechat", .Actor = "Steve"};

TEST(GameTime, DateTimeAndWeekday) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(gameTime(*util::ParseRFC3339("2025-03-09T14:05:59Z")), "2025-03-09 14:05（星期日）");
  EXPECT_EQ(gameTime(*util::ParseRFC3339("2025-03-07T09:00:00Z")), "2025-03-07 09:00（星期五）");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(CountJars, OnlyJarFiles) {
  testsupport::ScopedTempDir dir;
  EXPECT_EQ(countJars(dir.path() / "missing"), 0);
  for (const char* f : {"a.jar", "B.JAR", "c.jar.disabled", "readme.txt"}) {
    ASSERT_TRUE(util::WriteFile(dir.path() / f, "x"));
  }
  fs::create_directory(dir.path() / "folder.jar");
  EXPECT_EQ(countJars(dir.path()), 2);
}

class GameChatOps : public CatalogTest {
 protected:
  OrderedJson Info(const std::string& inst = "s") {
    DoResult r = Do("game.info", R"({"inst":")" + inst + R"("})", kGame);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->message() : "");
    return r.value;
  }
  std::string StdinLog(const fs::path& dir) {
    auto text = util::ReadFile(dir / "fakeserver-stdin.log");
    return text ? *text : "";
  }
  void Command(const std::string& cmd) {
    EXPECT_EQ(Value("instance.command", util::Dump(OrderedJson{{"cmd", cmd}, {"inst", "s"}})),
              "ok");
  }
};

TEST_F(GameChatOps, GameInfoFacts) {
  fs::path dir = Server("s", {{"core", "paper"}, {"build", "196"}});
  fs::create_directories(dir / "mods");
  ASSERT_TRUE(util::WriteFile(dir / "mods" / "a.jar", "x"));
  Build();
  OrderedJson j = Info();
  EXPECT_EQ(j["core"], "Paper");
  EXPECT_EQ(j["mc"], "1.20.1");
  EXPECT_EQ(j["loader"], "196");
  EXPECT_EQ(j["mods"], 1);
  EXPECT_FALSE(j.contains("plugins"));
  EXPECT_EQ(j["status"], "stopped");
  EXPECT_EQ(j["online"], OrderedJson::array());
  EXPECT_EQ(j["maxPlayers"], 20);
  EXPECT_TRUE(RE2::FullMatch(j["time"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\d \d\d:\d\d（星期[日一二三四五六]）)"))
      << j["time"];
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "mc", "loader", "mods", "status", "online",
                                            "maxPlayers", "time"}));

  fs::create_directories(dir / "plugins");
  ASSERT_TRUE(util::WriteFile(dir / "plugins" / "p.jar", "x"));
  struct Row {
    std::string props;
    int64_t want;
  };
  for (const auto& r : std::vector<Row>{{"max-players=0\n", 20},
                                        {"max-players=abc\n", 20},
                                        {"motd=x\n", 20},
                                        {"max-players= 7 \nmax-players=9\n", 7},
                                        {"max-players=+5\n", 5}}) {
    SCOPED_TRACE(r.props);
    ASSERT_TRUE(util::WriteFile(dir / "server.properties", r.props));
    OrderedJson k = Info();
    EXPECT_EQ(k["maxPlayers"], r.want);
    EXPECT_EQ(k["plugins"], 1);
  }
}

TEST_F(GameChatOps, GameInfoErrorsAndAccess) {
  Server("s", {{"core", "no-such-core"}});
  Build();
  EXPECT_EQ(Info()["core"], "no-such-core");
  DoResult missing = Do("game.info", R"({"inst":"nope"})", kGame);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(*missing.err), 404);
  EXPECT_EQ(missing.err->message(), "服务器「nope」不存在");
  auto op = reg_->Op("game.info");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Level, Level::R);
  EXPECT_TRUE(op->InGame);
  EXPECT_EQ(op->Desc.find("§"), std::string::npos);
}

TEST_F(GameChatOps, NothingWithoutAnInstanceManager) {
  reg_ = New(Env{.Port = 27333, .Token = "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(reg_->Op("game.info"), nullptr);
}

TEST_F(GameChatOps, WhitelistSwitch) {
  fs::path dir = Server("s");
  Build();
  auto in = Inst("s");
  for (const auto& [props, want] :
       std::vector<std::pair<std::string, bool>>{{"", false},
                                                 {"white-list=false\n", false},
                                                 {"white-list= TRUE \n", true},
                                                 {"white-list=true\nwhite-list=false\n", true},
                                                 {"white-list=yes\n", false}}) {
    SCOPED_TRACE(props);
    ASSERT_TRUE(util::WriteFile(dir / "server.properties", props));
    EXPECT_EQ(whitelistOn(*in), want);
  }
}

TEST_F(GameChatOps, PlayersAddressTheAIOnARunningServer) {
  fs::path dir = FakeServer("s");
  ASSERT_TRUE(util::WriteFile(dir / "gameai.json", R"({"v":2,"enabled":true})"));
  Build();
  EXPECT_EQ(Value("instance.start", R"({"inst":"s"})"), "ok");
  ASSERT_TRUE(WaitState("s", "running"));
  Command("join Steve");
  ASSERT_TRUE(WaitLine("s", "Steve joined the game"));

  const std::string reply = "[Tarnhold] 游戏内 AI 回复（只发给 Steve）：[AI] ";
  const std::string usage = "用法：@AI 你的问题，比如 @AI 今晚怎么打末影龙。";
  Command("chat Steve @AI /帮助");
  ASSERT_TRUE(WaitLine("s", reply + usage));
  EXPECT_TRUE(WaitLine("s", reply + "想问命令怎么用，可以说 @AI /tp 怎么用。"));
  EXPECT_TRUE(WaitLine("s", reply + "Tarnhold 还没配置 AI，现在问不了问题。"));
  EXPECT_TRUE(testsupport::Eventually([&] {
    return StdinLog(dir).find(chatai::Tellraw("Steve", "[AI] ", usage, "gray") + "\n") !=
           std::string::npos;
  }));
  EXPECT_NE(
      StdinLog(dir).find(
          R"(tellraw Steve {"text":"[AI] ","color":"aqua","extra":[{"text":"\u7528\u6cd5\uff1a@AI )"),
      std::string::npos);

  Command("chat Steve @AI /私今晚");
  EXPECT_TRUE(WaitLine("s", reply + "选项和问题之间要空一格，比如 @AI /私 今晚"));
  Command("chat Steve @AI 你好");
  Command("chat Alex @AI 你好");
  Command("chat Steve @AI /额度");
  ASSERT_TRUE(WaitLine("s", reply + "你今天还能问 60 次（每天 60 次）。"));
  for (const auto& l : Inst("s")->Console->Lines()) {
    EXPECT_EQ(l.find("只发给 Alex"), std::string::npos) << l;
  }
  // Game text makes no console output of its own.
  for (const auto& l : Inst("s")->Console->Lines()) {
    EXPECT_EQ(l.find("Unknown or incomplete command"), std::string::npos) << l;
  }

  std::vector<std::string> kinds;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto text = util::ReadFile(dir / "gameai-state.json");
    if (!text) return false;
    Json st = Json::parse(*text, nullptr, false);
    if (st.is_discarded() || st["history"].size() != 4) return false;
    kinds.clear();
    for (const auto& r : st["history"]) kinds.push_back(r["kind"]);
    return true;
  }));
  EXPECT_EQ(kinds, (std::vector<std::string>{"help", "nospace", "disabled", "quota"}));

  EXPECT_EQ(Value("instance.stop", R"({"inst":"s"})"), "ok");
  ASSERT_TRUE(WaitState("s", "stopped"));
}

// The in-game AI page's operations.

const Caller kAPI{.Source = "api", .Actor = "本机", .Local = true};
constexpr char kLocalMsg[] =
    "游戏内 AI 的设置仅支持在本机修改（含能让 AI 执行命令的玩家和命令模板）";

std::string SSECommand(const std::string& command) {
  return SSECall("run_command", util::Dump(OrderedJson{{"command", command}}));
}

TEST_F(GameChatOps, AuthorisedPlayerHasTheWeatherChanged) {
  fs::path dir = FakeServer("s");
  testsupport::FakeAI fake_;
  fake_.Script("/v1/chat/completions",
               {Reply(SSECommand("weather clear")), Reply(SSEText("好了，天晴了")),
                Reply(SSECommand("op Steve")), Reply(SSEText("不行"))});
  auto ai = ai::NewService(ai::ServiceOptions{.dir = root_ / "ai"});
  ASSERT_TRUE(ai->SetProvider({.Preset = "custom",
                               .Protocol = std::string("openai"),
                               .BaseURL = fake_.base() + "/v1",
                               .Model = std::string("m1")}));
  Build([&](Env& env) { env.AI = ai; });

  OrderedJson set = Value("gameai.set", R"({"inst":"s","enabled":true,"allowed":["Steve"]})", kAPI);
  EXPECT_EQ(set["settings"]["allowed"], OrderedJson::array({"Steve"}));
  Value("gameai.set", R"({"inst":"s","cooldown":0})", kAPI);  // Steve asks twice below
  EXPECT_EQ(set["local"], true);

  EXPECT_EQ(Value("instance.start", R"({"inst":"s"})"), "ok");
  ASSERT_TRUE(WaitState("s", "running"));
  Command("join Steve");
  ASSERT_TRUE(WaitLine("s", "Steve joined the game"));
  Command("chat Steve @AI 把天气改成晴天");
  EXPECT_TRUE(WaitLine("s",
                       "[Tarnhold] 游戏内 AI 提示（全服可见）：[AI] 提示：向 AI "
                       "提的问题会发给自定义的 AI 服务处理。"));
  EXPECT_TRUE(WaitLine("s", "[Tarnhold] 游戏内 AI 替 Steve 执行：/weather clear"));
  EXPECT_TRUE(WaitLine("s", "[Tarnhold] 游戏内 AI 回复（全服可见）：[AI→Steve] 好了，天晴了"));

  OrderedJson log;
  ASSERT_TRUE(testsupport::Eventually([&] {
    log = Value("gameai.log", R"({"inst":"s"})", kAPI);
    return log.size() == 1;
  }));
  EXPECT_EQ(log[0]["kind"], "ask");
  EXPECT_EQ(log[0]["commands"][0]["run"], "weather clear");
  EXPECT_EQ(log[0]["commands"][0]["ok"], true);
  EXPECT_EQ(log[0]["commands"][0]["output"], "Changing to clear weather");

  ops::Log oplog(fs::path(app::DataDir()) / "logs" / "ops");
  std::vector<ops::Record> asks;
  // The record follows the history entry.
  ASSERT_TRUE(testsupport::Eventually([&] {
    asks = oplog.Query("", "", "gameai.ask", 10);
    return asks.size() == 1;
  }));
  EXPECT_EQ(asks[0].Args.find("天气"), std::string::npos) << asks[0].Args;
  EXPECT_EQ(asks[0].Inst, "s");

  // The model asks for op: nothing of it reaches the server.
  Command("chat Steve @AI 给我 op");
  ASSERT_TRUE(WaitLine("s", "[AI→Steve] 不行"));
  std::string in = StdinLog(dir);
  EXPECT_NE(in.find("weather clear\n"), std::string::npos);
  EXPECT_EQ(in.find("\nop "), std::string::npos) << in;

  OrderedJson test =
      Value("gameai.test",
            R"({"inst":"s","line":"[20:15:31] [Server thread/INFO]: <Steve> @AI /私 你好"})", kAPI);
  EXPECT_EQ(test["result"],
            "Steve 提问「你好」：回答只发给 Steve；Steve 有执行权限，可以让 AI 执行打开了的命令");

  DoResult lan = Do("gameai.set", R"({"inst":"s","enabled":false})", kLAN);
  ASSERT_FALSE(lan.ok());
  EXPECT_EQ(CodeOf(*lan.err), 403);
  EXPECT_EQ(lan.err->message(), kLocalMsg);

  EXPECT_EQ(Value("instance.stop", R"({"inst":"s"})"), "ok");
  ASSERT_TRUE(WaitState("s", "stopped"));
}

TEST_F(GameChatOps, SettingsOperationEdgeCases) {
  fs::path dir = Server("s");
  Build();
  ExpectFailures({
      {"gameai.get", R"({"inst":"nope"})", "服务器「nope」不存在", 404},
      {"gameai.log", R"({"inst":"nope"})", "服务器「nope」不存在", 404},
      {"gameai.set", R"({"inst":"s","prefix":"a b"})",
       chatai::checkPrefix("a b").error().message()},
      {"gameai.whitelist", R"({"inst":"s","players":["Steve","bad name"]})",
       "「bad name」加不进白名单：玩家名只能是 1–16 位字母、数字、下划线", 400},
  });
  EXPECT_FALSE(fs::exists(dir / "whitelist.json"));
  EXPECT_FALSE(fs::exists(dir / "gameai.json"));

  // A test with a prefix shows the recognition and leaves the file alone.
  OrderedJson t = Value(
      "gameai.test",
      R"({"inst":"s","prefix":"!ai","line":"[10:00:00] [Server thread/INFO]: <Steve> !ai 你好"})");
  EXPECT_EQ(t["ask"]["prefix"], "!ai");
  EXPECT_FALSE(fs::exists(dir / "gameai.json"));

  for (const char* op :
       {"gameai.get", "gameai.set", "gameai.test", "gameai.log", "gameai.whitelist"}) {
    auto o = reg_->Op(op);
    ASSERT_TRUE(o) << op;
    EXPECT_EQ(o->Level, Level::H) << op;
    EXPECT_EQ(o->Desc.find("§"), std::string::npos) << op;
  }
  std::vector<std::string> names;
  for (const auto& o : reg_->List()) {
    if (o->Name == "game.info" || o->Name.starts_with("gameai.")) names.push_back(o->Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"game.info", "gameai.get", "gameai.set", "gameai.test",
                                             "gameai.log", "gameai.whitelist"}));
}

TEST_F(GameChatOps, HistoryLimits) {
  fs::path dir = Server("s");
  chatai::State st;
  for (int i = 0; i < 80; ++i) {
    st.history.push_back(chatai::Record{
        .t = util::WallClock().Now(), .player = "p" + std::to_string(i), .kind = "help"});
  }
  ASSERT_TRUE(util::WriteFile(dir / "gameai-state.json", chatai::encodeState(st)));
  Build();
  OrderedJson all = Value("gameai.log", R"({"inst":"s"})");
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0]["player"], "p79");
  EXPECT_EQ(Value("gameai.log", R"({"inst":"s","limit":100})").size(), 80u);
  EXPECT_EQ(Value("gameai.log", R"({"inst":"s","limit":3})").size(), 3u);
}

TEST_F(GameChatOps, WhitelistOnAStoppedServer) {
  fs::path dir = Server("s");
  ASSERT_TRUE(util::WriteFile(dir / "whitelist.json", R"([{"uuid":"x","name":"steve"}])"));
  ASSERT_TRUE(util::WriteFile(dir / "server.properties", "motd=hi\nwhite-list=false\n"));
  Build();
  OrderedJson v = Value("gameai.whitelist", R"({"inst":"s","players":["Steve","Alex"]})");
  EXPECT_EQ(v["whitelistOn"], true);
  Json wl = Json::parse(*util::ReadFile(dir / "whitelist.json"));
  ASSERT_EQ(wl.size(), 2u);  // "Steve" is "steve" already
  EXPECT_EQ(wl[1]["name"], "Alex");
  EXPECT_EQ(*util::ReadFile(dir / "server.properties"), "motd=hi\nwhite-list=true\n");
  EXPECT_FALSE(fs::exists(dir / "fakeserver-stdin.log"));
}

// Both switches of the view come from server.properties; without the file the server
// checks accounts and has no white list.
TEST_F(GameChatOps, TheViewReadsOnlineModeAndTheWhiteListSwitch) {
  fs::path dir = Server("s");
  Build();
  OrderedJson v = Value("gameai.get", R"({"inst":"s"})");
  EXPECT_EQ(v["onlineMode"], true);
  EXPECT_EQ(v["whitelistOn"], false);
  ASSERT_TRUE(util::WriteFile(dir / "server.properties", "online-mode= FALSE\nwhite-list=True\n"));
  v = Value("gameai.get", R"({"inst":"s"})");
  EXPECT_EQ(v["onlineMode"], false);
  EXPECT_EQ(v["whitelistOn"], true);
}

TEST_F(GameChatOps, WhitelistOnARunningServer) {
  fs::path dir = FakeServer("s");
  Build();
  EXPECT_EQ(Value("instance.start", R"({"inst":"s"})"), "ok");
  ASSERT_TRUE(WaitState("s", "running"));
  Value("gameai.whitelist", R"({"inst":"s","players":["Alex"]})");
  ASSERT_TRUE(WaitLine("s", "Whitelist is now turned on"));
  std::string in = StdinLog(dir);
  EXPECT_LT(in.find("whitelist add Alex\n"), in.find("whitelist on\n"));
  EXPECT_NE(util::ReadFile(dir / "server.properties")->find("white-list=true"), std::string::npos);
  EXPECT_EQ(Value("instance.stop", R"({"inst":"s"})"), "ok");
  ASSERT_TRUE(WaitState("s", "stopped"));
}

}  // namespace
}  // namespace th::ops::catalog
