// The rooms: who gets an answer, help, quota, hints and refusals, the rate limits, the
// queues, and what reaches the game and the history.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "chatai/gametext.h"
#include "rooms_fixture.h"
#include "util/thread_start.h"

namespace th::chatai {
namespace {

using testing::At;
using testing::RoomsTest;
using testing::Sent;
using namespace std::chrono_literals;

// Turns the room on as version 2 with no "custom" list, so every limit keeps its default (cooldown
// 8 s, 60 per player, 300 per server).
constexpr char kOn[] = R"({"v":2,"enabled":true})";
// Console log prefix of a reply sent privately to Steve; every expected private line is this
// string followed by the reply text.
const std::string kPrivate = "[Tarnhold] 游戏内 AI 回复（只发给 Steve）：[AI] ";
// The two server-wide privacy notice lines, written before the first accepted question after each
// server start.
const std::string kNotice1 =
    "[Tarnhold] 游戏内 AI 提示（全服可见）：[AI] 提示：向 AI 提的问题会发给自定义的 AI 服务处理。";
const std::string kNotice2 =
    "[Tarnhold] 游戏内 AI 提示（全服可见）：[AI] 只想自己看到回答，在问题前加 /私。";

// ConfigureAI is not called, so after the help lines the room also tells Steve the AI is not
// configured.
TEST_F(RoomsTest, HelpGoesToTheAskerOnlyAndIsRecorded) {
  WriteSettings(kOn);
  Build();
  Say("Steve", "@AI /帮助");
  std::vector<Sent> sent = backend_->Take();
  ASSERT_GE(sent.size(), 4u);  // the help lines and the missing-AI line
  EXPECT_EQ(sent[0].log, kPrivate + "用法：@AI 你的问题，比如 @AI 今晚怎么打末影龙。");
  EXPECT_EQ(sent[0].command,
            Tellraw("Steve", "[AI] ", "用法：@AI 你的问题，比如 @AI 今晚怎么打末影龙。", "gray"));
  EXPECT_TRUE(sent[0].command.starts_with(
      R"(tellraw Steve {"text":"[AI] ","color":"aqua","extra":[{"text":"\u7528\u6cd5\uff1a@AI )"));
  EXPECT_EQ(sent.back().log, kPrivate + "Tarnhold 还没配置 AI，现在问不了问题。");

  // History stores the option name without its slash, and asking also marks the player as seen.
  Json st = StateFile();
  ASSERT_EQ(st["history"].size(), 1u);
  EXPECT_EQ(st["history"][0]["kind"], "help");
  EXPECT_EQ(st["history"][0]["player"], "Steve");
  EXPECT_EQ(st["history"][0]["private"], true);
  EXPECT_EQ(st["history"][0]["opts"], Json::array({"帮助"}));
  EXPECT_TRUE(st["history"][0]["reply"].get<std::string>().starts_with("用法：@AI 你的问题"));
  EXPECT_TRUE(st["seen"].contains("Steve"));
}

// A room whose threads the system would not start answers nothing and holds nothing
// (nothing waits for an answer that cannot come); the same question is answered once
// threads are given again.
TEST_F(RoomsTest, WithoutThreadsAQuestionIsLeftAndTheNextOneIsAnswered) {
  WriteSettings(kOn);
  Build();
  for (int allowed : {0, 1}) {  // neither thread, or the first without the second
    SCOPED_TRACE(allowed);
    util::ThreadStartFailure failure(allowed);
    Say("Steve", "@AI /帮助");  // Drain returns: nothing counts as waiting
    EXPECT_TRUE(backend_->Take().empty());
    EXPECT_EQ(failure.refused(), 1);
  }
  // No state file exists, so the refused questions left neither history nor seen entries on disk.
  EXPECT_TRUE(StateFile().is_null());
  // With `failure` gone, thread starts succeed again and the same question is answered.
  Say("Steve", "@AI /帮助");
  std::vector<Sent> sent = backend_->Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].log, kPrivate + "用法：@AI 你的问题，比如 @AI 今晚怎么打末影龙。");
}

TEST_F(RoomsTest, OfflineSendersUnknownServersAndOtherLinesGetNothing) {
  WriteSettings(kOn);
  Build();
  Say("Alex", "@AI /帮助");                              // not online (a plugin's made-up name)
  Say("steve", "@AI /帮助");                             // names are compared exactly
  svc_->OnLine("nope", ChatLine("Steve", "@AI /帮助"));  // no such server
  Say("Steve", "你好");                                  // not addressed
  // A console echo of a command is not chat and is ignored.
  svc_->OnLine("s", "> tellraw Steve {}");
  svc_->Drain();
  EXPECT_TRUE(Logs().empty());
  EXPECT_TRUE(StateFile().is_null());
}

TEST_F(RoomsTest, ABlockOfLinesIsReadLineByLine) {
  WriteSettings(kOn);
  Build();
  const std::string join = "[10:00:00] [Server thread/INFO]: Alex joined the game";
  const std::string noise = "[10:00:00] [Server thread/INFO]: Saving chunks for level";
  const std::string help = ChatLine("Steve", "@AI /帮助");
  const std::string hello = ChatLine("Steve", "你好");
  const std::vector<std::string_view> block{join, noise, help, hello};
  // One block holding a join, noise, one addressed chat line and one unaddressed chat line: the
  // help line yields the single history entry and the join marks Alex as seen.
  svc_->OnLines("s", block);
  // An empty block does nothing.
  svc_->OnLines("s", {});
  // A block for an unknown server adds nothing, which is why history still has one entry.
  svc_->OnLines("nope", block);  // no such server
  svc_->Drain();
  Json st = StateFile();
  ASSERT_EQ(st["history"].size(), 1u);
  EXPECT_EQ(st["history"][0]["kind"], "help");
  EXPECT_EQ(st["history"][0]["player"], "Steve");
  EXPECT_TRUE(st["seen"].contains("Alex"));
}

TEST_F(RoomsTest, DisabledServersOnlyNoteJoins) {
  // No settings file is written, so the room is off (the default has Enabled false); neither the
  // help nor the join reaches the console or the state file.
  Build();
  Say("Steve", "@AI /帮助");
  svc_->OnLine("s", "[10:00:00] [Server thread/INFO]: Alex joined the game");
  svc_->Drain();
  EXPECT_TRUE(Logs().empty());
  EXPECT_TRUE(StateFile().is_null());
}

TEST_F(RoomsTest, HintsAndQuota) {
  // perServer is listed in "custom", so the value 300 is honored.
  WriteSettings(R"({"v":2,"enabled":true,"perServer":300,"custom":["perServer"]})");
  ConfigureAI();
  Build();
  struct Row {
    std::string text, kind, first;
  };
  for (const auto& r : std::vector<Row>{
           {"@AI /私今晚", "nospace", "选项和问题之间要空一格，比如 @AI /私 今晚"},
           {"@AI 今晚 /私", "misplaced", "选项要写在问题前面，比如 @AI /私 今晚"},
           {"@AI /xyz", "unknown", "不认识 /xyz。可用：/私（只回你）、/额度、/帮助。"},
           {"@AI /额度", "quota", "你今天还能问 60 次（每天 60 次）。"},
       }) {
    SCOPED_TRACE(r.text);
    clock_.Advance(20s);  // apart enough never to count as asking too fast
    Say("Steve", r.text);
    auto logs = Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], kPrivate + r.first);
    EXPECT_EQ(StateFile()["history"].back()["kind"], r.kind);
  }
  // Hints, option errors and quota are answered by the room itself and never become jobs.
  EXPECT_TRUE(Jobs().empty());
}

// Without a provider the refusal repeats at most every 30 s: told at 0 s, silent at 20 s, told
// again at 31 s.
TEST_F(RoomsTest, NotConfiguredIsToldOncePerHalfMinute) {
  WriteSettings(kOn);
  Build();
  Say("Steve", "@AI 你好");
  EXPECT_EQ(Logs(), std::vector<std::string>{kPrivate + "Tarnhold 还没配置 AI，现在问不了问题。"});
  clock_.Advance(20s);
  Say("Steve", "@AI 你好");
  EXPECT_TRUE(Logs().empty());
  clock_.Advance(11s);
  Say("Steve", "@AI 你好");
  EXPECT_EQ(Logs().size(), 1u);
  EXPECT_EQ(StateFile()["history"].back()["kind"], "disabled");
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(RoomsTest, CooldownIsToldOncePerAcceptedQuestion) {
  WriteSettings(kOn);
  ConfigureAI();
  Build();
  // The first accepted question brings both notices and a gamechat job; exec is false because
  // Steve is not in "allowed".
  Say("Steve", "@AI 你好");
  EXPECT_EQ(Logs(), (std::vector<std::string>{kNotice1, kNotice2}));
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs()[0].player, "Steve");
  EXPECT_EQ(Jobs()[0].feat, "gamechat");
  EXPECT_FALSE(Jobs()[0].exec);

  // At 3 s after the accepted question, the 8 s cooldown leaves 8 − 3 = 5 s, which the refusal
  // reports.
  clock_.Advance(3s);
  Say("Steve", "@AI 再问");
  EXPECT_EQ(Logs(), std::vector<std::string>{kPrivate + "还要等 5 秒才能再问。"});
  // At 4 s the same refusal is held back because limit refusals repeat at most every 30 s.
  clock_.Advance(1s);
  Say("Steve", "@AI 再问");
  EXPECT_TRUE(Logs().empty());
  // At 9 s the 8 s cooldown is over and the /私 question is accepted as private.
  clock_.Advance(5s);
  Say("Steve", "@AI /私 第二个问题");
  EXPECT_TRUE(Logs().empty());  // no second notice in the same run
  ASSERT_EQ(Jobs().size(), 2u);
  EXPECT_TRUE(Jobs()[1].ask.Private);

  // A single limit record: the held-back refusal at 4 s is not logged. "chars" is 2, the length of
  // 再问 in characters.
  auto limits = Limits();
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].Actor, "Steve");
  EXPECT_FALSE(limits[0].OK);
  EXPECT_EQ(limits[0].Err, "还要等 5 秒才能再问。");
  EXPECT_EQ(limits[0].Args, R"({"chars":2,"opts":[],"result":"cooldown"})");
  Json st = StateFile();
  // Counters count accepted questions only, keying players by lowercase name.
  EXPECT_EQ(st["counters"]["players"]["steve"], 2);
  EXPECT_EQ(st["counters"]["count"], 2);
  EXPECT_EQ(st["history"].back()["kind"], "cooldown");
}

TEST_F(RoomsTest, TheSixthAskInAMinuteSilences) {
  WriteSettings(kOn);
  Build();
  // Five quota asks one second apart; the sixth ask within a minute silences Steve for 3 minutes.
  for (int i = 0; i < 5; ++i) {
    Say("Steve", "@AI /额度");
    clock_.Advance(1s);
  }
  // Discards the five quota answers.
  Logs();
  Say("Steve", "@AI /帮助");
  EXPECT_EQ(Logs(), std::vector<std::string>{kPrivate + "你问得太快了，3 分钟后再问。"});
  Json last = StateFile()["history"].back();
  EXPECT_EQ(last["kind"], "silenced");
  EXPECT_EQ(last["note"],
            "1 分钟内超过 5 次（被冷却、次数挡回的不算），接下来 3 分钟不回复这个人；"
            "期间再问，每分钟最多私下提醒一次还要等多久");
  auto limits = Limits();
  ASSERT_EQ(limits.size(), 1u);
  // Here opts keeps the slash, unlike history; chars is 0 because /帮助 carries no question.
  EXPECT_EQ(limits[0].Args, R"({"chars":0,"minutes":3,"opts":["/帮助"],"result":"silenced"})");

  // During the silence a reminder is sent at most once a minute: at 30 s nothing, at 61 s the
  // remaining 119 s shows as 2 minutes.
  clock_.Advance(30s);
  Say("Steve", "@AI /帮助");
  EXPECT_TRUE(Logs().empty());
  clock_.Advance(31s);  // 61 s into the silence
  Say("Steve", "@AI /帮助");
  EXPECT_EQ(Logs(), std::vector<std::string>{kPrivate + "你问得太快了，2 分钟后再问。"});
  clock_.Advance(30s);
  Say("Steve", "@AI /帮助");
  EXPECT_TRUE(Logs().empty());
  // 91 + 90 = 181 s, past the 180 s silence, so help is answered again.
  clock_.Advance(90s);  // past the 180 s
  Say("Steve", "@AI /帮助");
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs[0].starts_with(kPrivate + "用法："));
}

// Ten asks within 5 s are all blocked by the cooldown and do not count toward the five per minute,
// so no silence message appears.
TEST_F(RoomsTest, RefusalsThatAreNotCountedDoNotSilence) {
  WriteSettings(kOn);
  ConfigureAI();
  Build();
  Say("Steve", "@AI 一");
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(500ms);
    Say("Steve", "@AI 还是我");  // cooldown refusals: not counted
  }
  auto logs = Logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) { return l.find("太快") != std::string::npos; }),
            0);
}

TEST_F(RoomsTest, LimitRefusalsRepeatAtMostEveryThirtySeconds) {
  WriteSettings(kOn);
  // Preloads today's counters with Steve at 60, the default per-player limit.
  ASSERT_TRUE(util::WriteFile(
      dir_.path() / "gameai-state.json",
      R"({"counters":{"day":")" + Today() + R"(","players":{"steve":60},"count":60}})"));
  ConfigureAI();
  Build();
  const std::string refusal = kPrivate + "你今天的 60 次已经用完了，明天再来吧。";
  Say("Steve", "@AI 你好");
  EXPECT_EQ(Logs(), std::vector<std::string>{refusal});
  // At 10 s the refusal is held back; at 31 s it is sent again, and both sent refusals are logged
  // as limits.
  clock_.Advance(10s);
  Say("Steve", "@AI 你好");
  EXPECT_TRUE(Logs().empty());
  clock_.Advance(21s);
  Say("Steve", "@AI 你好");
  EXPECT_EQ(Logs(), std::vector<std::string>{refusal});
  EXPECT_EQ(Limits().size(), 2u);
  // The next local day starts afresh.
  clock_.Set(At("2025-03-08T10:00:00Z"));
  // The new day key resets the counters, so the question becomes a job.
  Say("Steve", "@AI 你好");
  EXPECT_EQ(Jobs().size(), 1u);
}

TEST_F(RoomsTest, ServerAndTokenLimits) {
  struct Row {
    std::string counters, want;
  };
  // Each row fills one counter to its default cap: the server count of 300, or the token budget of
  // 500000.
  for (const auto& r : std::vector<Row>{
           {R"({"day":")" + Today() + R"(","count":300})",
            "全服今天的 300 次已经用完了，明天再来吧。"},
           {R"({"day":")" + Today() + R"(","tokens":500000})",
            "全服今天的 AI 额度用完了，明天再来吧。"},
       }) {
    SCOPED_TRACE(r.want);
    WriteSettings(kOn);
    ASSERT_TRUE(
        util::WriteFile(dir_.path() / "gameai-state.json", R"({"counters":)" + r.counters + "}"));
    ConfigureAI();
    Build();
    Say("Steve", "@AI 你好");
    EXPECT_EQ(Logs(), std::vector<std::string>{kPrivate + r.want});
    // Dropping the service makes the next row build a new one that rereads the settings and state
    // files just written.
    svc_.reset();
  }
}

TEST_F(RoomsTest, CompanionsCountApartButShareThePerPlayerLimit) {
  WriteSettings(kOn);
  // Steve has 10 gamechat asks and 60 companion asks today, so only his companion count is at its
  // cap.
  ASSERT_TRUE(
      util::WriteFile(dir_.path() / "gameai-state.json",
                      R"({"counters":{"day":")" + Today() +
                          R"(","players":{"steve":10},"companion":{"steve":60},"count":70}})"));
  ConfigureAI();
  auto comps = std::make_shared<testing::FakeCompanions>();
  comps->live = LiveSet{.Companions = {Companion{.ID = 1, .Name = "Bob"}}, .Live = true};
  Build(comps);
  // A full-width ＠ and lowercase bob still address the live companion Bob.
  Say("Steve", "＠bob 跟着我");
  EXPECT_EQ(Logs(),
            std::vector<std::string>{kPrivate + "你今天叫伙伴的 60 次已经用完了，明天再来吧。"});
  auto limits = Limits();
  ASSERT_EQ(limits.size(), 1u);
  // The record names the companion in its listed spelling; chars counts the three characters of
  // 跟着我.
  EXPECT_EQ(limits[0].Args, R"({"chars":3,"companion":"Bob","opts":[],"result":"limit"})");
  // Steve's gamechat count is 10, below its cap of 60, so the question becomes a job with no
  // companion.
  Say("Steve", "@AI 你好");
  ASSERT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Jobs()[0].feat, "gamechat");
  EXPECT_EQ(Jobs()[0].companion, "");

  // With the companion count free, the companion gets the question.
  backend_->SetOnline({"Steve", "Alex"});
  Say("Alex", "@Bob 你好");
  ASSERT_EQ(Jobs().size(), 2u);
  EXPECT_EQ(Jobs()[1].feat, "companion");
  EXPECT_EQ(Jobs()[1].companion, "Bob");
  EXPECT_EQ(StateFile()["counters"]["companion"]["alex"], 1);

  // A dead link: "@Bob" is no prefix at all.
  {
    // Live reads `live` under `mu`, so the change takes the same lock.
    std::lock_guard lock(comps->mu);
    comps->live.Live = false;
  }
  // Moves past Alex's 8 s cooldown, so the missing job comes from the dead link and not from the
  // cooldown.
  clock_.Advance(10s);
  Say("Alex", "@Bob 你好");
  EXPECT_EQ(Jobs().size(), 2u);
}

TEST_F(RoomsTest, AuthorizedPlayersMayHaveCommandsRun) {
  // "steve" matches Steve because the authorized-name check ignores case.
  WriteSettings(R"({"v":2,"enabled":true,"allowed":["steve"]})");
  ConfigureAI();
  backend_->SetOnline({"Steve", "Alex"});
  Build();
  Say("Steve", "@AI 天亮");
  Say("Alex", "@AI 天亮");
  // Steve's cooldown must pass before his third ask; Alex's ask at the same instant is unaffected
  // because the cooldown is per player.
  clock_.Advance(10s);
  // /问 keeps Steve authorized but leaves exec false for that question.
  Say("Steve", "@AI /问 天亮");
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(jobs[0].authorized && jobs[0].exec);
  EXPECT_FALSE(jobs[1].authorized || jobs[1].exec);
  EXPECT_TRUE(jobs[2].authorized);
  EXPECT_FALSE(jobs[2].exec);
}

TEST_F(RoomsTest, PrivacyNoticeOncePerServerStart) {
  WriteSettings(kOn);
  ConfigureAI();
  Build();
  Say("Steve", "@AI /帮助");
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs[0], kNotice1);  // help brings no notice
  Say("Steve", "@AI 一");
  EXPECT_EQ(Logs(), (std::vector<std::string>{kNotice1, kNotice2}));
  clock_.Advance(10s);
  Say("Steve", "@AI 二");
  EXPECT_TRUE(Logs().empty());
  // A new server start time makes the notice due again.
  backend_->SetStarted(At("2025-03-07T10:05:00Z"));
  clock_.Advance(10s);
  Say("Steve", "@AI 三");
  EXPECT_EQ(Logs(), (std::vector<std::string>{kNotice1, kNotice2}));
  EXPECT_EQ(Jobs().size(), 3u);
}

TEST_F(RoomsTest, BusyWithThreeWaitingJobs) {
  WriteSettings(kOn);
  ConfigureAI();
  backend_->SetOnline({"P1", "P2", "P3", "P4", "P5"});
  // The answer callback holds P1's job at the gate, so the questions that follow must wait or be
  // refused.
  answerGate.Close();
  Build();
  svc_->OnLine("s", ChatLine("P1", "@AI 一"));
  // OnLine does not wait for the job, so the test polls until the callback is blocked.
  ASSERT_TRUE(testsupport::Eventually([&] { return answerGate.Waiting() == 1; }));
  // P2–P4 wait behind P1; P5 finds three waiting and is refused as busy.
  for (const char* p : {"P2", "P3", "P4", "P5"}) svc_->OnLine("s", ChatLine(p, "@AI 问题"));
  ASSERT_TRUE(testsupport::Eventually([&] { return backend_->Count() >= 3; }));
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 3u);  // the notice and the refusal
  EXPECT_EQ(logs[2], "[Tarnhold] 游戏内 AI 回复（只发给 P5）：[AI] AI 正忙，请稍后再问。");
  answerGate.Open();
  svc_->Drain();
  // After opening, P1 and the three waiting jobs are answered: four in all.
  EXPECT_EQ(Jobs().size(), 4u);
  EXPECT_EQ(StateFile()["history"].back()["kind"], "busy");
}

TEST_F(RoomsTest, TheSixtyFifthWaitingQuestionIsDropped) {
  WriteSettings(kOn);
  std::vector<std::string> players;
  // 66 players, P0 to P65.
  for (int i = 0; i <= 65; ++i) players.push_back("P" + std::to_string(i));
  backend_->SetOnline(players);
  // P0's first help send blocks at the backend gate while the others queue up.
  backend_->gate.Close();
  Build();
  svc_->OnLine("s", ChatLine("P0", "@AI /帮助"));
  ASSERT_TRUE(testsupport::Eventually([&] { return backend_->gate.Waiting() == 1; }));
  // P1–P64 fill the queue of 64 waiting questions; P65's question is the 65th waiting one and is
  // dropped.
  for (int i = 1; i <= 65; ++i) svc_->OnLine("s", ChatLine(players[i], "@AI /帮助"));
  backend_->gate.Open();
  svc_->Drain();
  std::set<std::string> answered;
  for (const auto& s : backend_->Take())
    answered.insert(s.command.substr(8, s.command.find(' ', 8) - 8));
  EXPECT_EQ(answered.size(), 65u);
  EXPECT_FALSE(answered.contains("P65"));
  EXPECT_TRUE(answered.contains("P64"));
}

TEST_F(RoomsTest, ABlockedSendNeverHoldsTheLineHook) {
  WriteSettings(kOn);
  backend_->gate.Close();
  Build();
  svc_->OnLine("s", ChatLine("Steve", "@AI /帮助"));
  ASSERT_TRUE(testsupport::Eventually([&] { return backend_->gate.Waiting() == 1; }));
  // Alternating noise and help lines: every OnLine call must return while the first send is still
  // blocked.
  for (int i = 0; i < 20000; ++i) {
    svc_->OnLine("s",
                 i % 2 ? ChatLine("Steve", "@AI /帮助") : "[10:00:00] [Server thread/INFO]: tick");
  }
  // All those lines went through while the room still waits on the server.
  EXPECT_EQ(backend_->gate.Waiting(), 1);
  // No send completed, so none of the queued help lines went out early.
  EXPECT_EQ(backend_->Count(), 0u);
  backend_->gate.Open();
  svc_->Drain();
}

TEST_F(RoomsTest, NamesThatCannotBeWrittenIntoACommandAreNeverTargets) {
  // looseNames lets both names through the name check, but a quote cannot be written into a
  // command.
  WriteSettings(R"({"v":2,"enabled":true,"looseNames":true})");
  backend_->SetOnline({"Ste\"ve", "Ste-ve"});
  Build();
  Say("Ste\"ve", "@AI /帮助");
  EXPECT_TRUE(Logs().empty());
  Say("Ste-ve", "@AI /帮助");
  auto sent = backend_->Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].command.starts_with("tellraw Ste-ve {"));
}

// A folder change takes settings and state from the new folder; the per-player rate limits stay in
// memory.
TEST_F(RoomsTest, AFolderChangeReloadsSettingsAndStateButKeepsTheRateLimits) {
  WriteSettings(kOn);
  ConfigureAI();
  Build();
  Say("Steve", "@AI 你好");
  ASSERT_EQ(Jobs().size(), 1u);
  testsupport::ScopedTempDir moved;
  ASSERT_TRUE(
      util::WriteFile(moved.path() / "gameai.json", R"({"v":2,"enabled":true,"prefix":"@Bot"})"));
  backend_->SetDir(moved.str());
  // Discards the notices from the first question.
  Logs();
  clock_.Advance(3s);
  // The new settings use the prefix @Bot, so @AI is no longer addressed.
  Say("Steve", "@AI 你好");
  EXPECT_TRUE(Logs().empty());
  // The prefix matches regardless of case; 3 s after the first question, 5 s of cooldown remain.
  Say("Steve", "@bot 你好");
  EXPECT_EQ(Logs(), std::vector<std::string>{kPrivate + "还要等 5 秒才能再问。"});
  auto text = util::ReadFile(moved.path() / "gameai-state.json");
  ASSERT_TRUE(text);
  Json st = Json::parse(*text);
  // The new state file has just the cooldown entry and no counter for Steve.
  EXPECT_EQ(st["history"].size(), 1u);
  EXPECT_FALSE(st["counters"]["players"].contains("steve"));  // the old folder's counts stay there
}

// Lines from the server thread at INFO, and lines without that header, may be command replies;
// warnings, other threads, chat, joins, command echoes, blanks and stack traces may not. Locate
// results, not-found lines, parse errors marked <--[HERE] and unknown-command lines are slow
// replies.
TEST(ReplyLine, Table) {
  struct Case {
    std::string line;
    bool reply, slow;
  };
  for (const auto& c : std::vector<Case>{
           {"[10:00:00] [Server thread/INFO]: Set the time to 1000", true, false},
           {"[10:00:00] [Server thread/INFO]: The nearest minecraft:village is at [1, ~, 2]", true,
            true},
           {"[10:00:00] [Server thread/INFO]: Could not find a structure", true, true},
           {"[10:00:00] [Server thread/INFO]: time sett<--[HERE]", true, true},
           {"[10:00:00] [Server thread/INFO]: Unknown or incomplete command, see below", true,
            true},
           {"[10:00:00] [Server thread/WARN]: Can't keep up!", false, false},
           {"[10:00:00] [Worker/INFO]: loaded", false, false},
           {"[10:00:00 INFO]: There is no player", true, true},
           {"[10:00:00] [Server thread/INFO]: <Steve> The nearest", false, false},
           {"[10:00:00] [Server thread/INFO]: Steve joined the game", false, false},
           {"> time set day", false, false},
           {"   ", false, false},
           {"plain text", true, false},
           {"\tat net.minecraft.Foo", false, false},
           {"Could not find anything", true, true},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(replyLine(c.line), c.reply);
    EXPECT_EQ(slowReplyLine(c.line), c.slow);
  }
}

// Own prefixes are tried first, so a word equal to a prefix names no companion even if a companion
// has that name. A companion matches on its full name, with ASCII or full-width @ and in any case,
// and comes back in its listed spelling; partial names and a bare @ match nothing.
TEST(Addressed, OwnPrefixesFirstThenCompanions) {
  const std::vector<Companion> live = {Companion{.ID = 1, .Name = "Bob"},
                                       Companion{.ID = 2, .Name = ""}};
  EXPECT_EQ(addressed("@ai", {"@AI"}, live), "");
  EXPECT_EQ(addressed("＠BOB", {"@AI"}, live), "Bob");
  EXPECT_EQ(addressed("@Bo", {"@AI"}, live), "");
  EXPECT_EQ(addressed("@Bob", {"@Bob"}, live), "");
  EXPECT_EQ(addressed("@", {"@AI"}, live), "");
  const std::vector<Companion> cjk = {Companion{.ID = 1, .Name = "小方"},
                                      Companion{.ID = 2, .Name = "Amy"}};
  EXPECT_EQ(addressed("＠小方", {"@AI"}, cjk), "小方");
  EXPECT_EQ(addressed("＠aMY", {"@AI"}, cjk), "Amy");
}

}  // namespace
}  // namespace th::chatai
