// The engine: the window since the last start, the crash verdict, line preparation, the
// shared helpers, the crash fallback, the JSON form, and every pattern compiling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diag.h"
#include "diag/patterns.h"
#include "diag/rules.h"

namespace th::diag {
namespace {

using Lines = std::vector<std::string>;

// Start line: SinceStart and exitState both cut the transcript at the last line that begins with
// this prefix.
constexpr char kStart[] = "[Tarnhold] 启动: java -Xmx2048M -jar server.jar nogui";
// Stop marker. It counts only when it comes after the last start and before the first exit line.
constexpr char kAskStop[] = "[Tarnhold] 正在保存世界并停止服务器...";
constexpr char kCleanExit[] = "[Tarnhold] 服务器已正常关闭";
constexpr char kCrashExit[] = "[Tarnhold] 服务器进程已退出（exit status 1）";
// This exit has code 0, but no stop marker came before it, so it still counts as a crash. The
// verdict rests on the markers, not on the status.
constexpr char kUnaskedZero[] = "[Tarnhold] 服务器进程已退出（退出码 0，但没人让它停）";

// Requiring more than 50 patterns stops an empty or cut-short table from passing the loop with
// nothing checked.
TEST(Patterns, EveryPatternCompiles) {
  const auto& all = Pats().All();
  ASSERT_GT(all.size(), 50u);
  for (const RE2* re : all) {
    SCOPED_TRACE(re->pattern());
    EXPECT_TRUE(re->ok()) << re->error();
  }
  CheckPatterns();  // a second call is free and does not stop the process
}

// A line counts only if it begins with the start prefix, so a leading space makes it ordinary
// text. With no start line, the input comes back whole.
TEST(SinceStart, KeepsFromTheLastStartLine) {
  struct Case {
    std::string name;
    Lines in, want;
  } cases[] = {
      {.name = "no start line", .in = {"a", "b"}, .want = {"a", "b"}},
      {.name = "empty", .in = {}, .want = {}},
      {.name = "two starts",
       .in = {kStart, "old", kCrashExit, kStart, "new"},
       .want = {kStart, "new"}},
      {.name = "start is the last line", .in = {"x", kStart}, .want = {kStart}},
      {.name = "prefix must begin the line",
       .in = {"a", " [Tarnhold] 启动: java"},
       .want = {"a", " [Tarnhold] 启动: java"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Worked case: in {start, old, exit, start, new} the last start is at index 3. The result is
    // {start, new}, and the earlier crash falls outside the window.
    EXPECT_EQ(SinceStart(c.in), c.want);
  }
}

// exitState returns the first exit line after the last start as the exit text. It calls that exit
// a crash unless a stop marker came before it: a manager request, a forced kill, a stop timeout, a
// server-side stop or a typed stop. With no exit line, nothing is reported.
TEST(ExitState, CrashVerdictFromTheManagersLines) {
  struct Case {
    std::string name;
    Lines in;
    bool crashed;
    std::string exit;
  } cases[] = {
      {"empty", {}, false, ""},
      {"still running", {kStart, "Done (1.2s)!"}, false, ""},
      {"asked stop then clean exit", {kStart, kAskStop, kCleanExit}, false, kCleanExit},
      {"unasked exit code 0", {kStart, "Done", kUnaskedZero}, true, kUnaskedZero},
      {"crash exit", {kStart, kCrashExit}, true, kCrashExit},
      {"typed STOP", {kStart, "> STOP", kCleanExit}, false, kCleanExit},
      {"typed /stop with a reason", {kStart, "> /stop now please", kCrashExit}, false, kCrashExit},
      {"typed stopwatch is no stop", {kStart, "> stopwatch", kCrashExit}, true, kCrashExit},
      {"kill marker", {kStart, "[Tarnhold] 强制结束进程", kCrashExit}, false, kCrashExit},
      {"stop timeout",
       {kStart, "[Tarnhold] 停止超时，强制结束进程", kCrashExit},
       false,
       kCrashExit},
      {"server ran stop itself",
       {kStart, "[Tarnhold] 服务器正在关闭（有人执行了 stop）", kCleanExit},
       false,
       kCleanExit},
      {"stop marker after the exit line", {kStart, kCrashExit, kAskStop}, true, kCrashExit},
      {"only the first exit line counts",
       {kStart, kCrashExit, kAskStop, kCleanExit},
       true,
       kCrashExit},
      {"stop before the last start is forgotten",
       {kStart, kAskStop, kCleanExit, kStart, kCrashExit},
       true,
       kCrashExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Typed stops match in any case and may carry a slash and trailing words, but must be the
    // whole word: "> stopwatch" leaves the crash standing.
    auto [crashed, exit] = exitState(c.in);
    EXPECT_EQ(crashed, c.crashed);
    EXPECT_EQ(exit, c.exit);
  }
}

// prepare marks quoting lines to skip: chat, bracketed speakers and emotes at INFO, "> " echoes
// and the manager's own lines. The same text at WARN is kept, and so is a bracketed name as long
// as NameTooLongForTheRule.
TEST(Prepare, SkipsChatEchoAndSayMeLines) {
  struct Case {
    std::string line;
    bool skip;
    std::string level;
  } cases[] = {
      {"[12:00:00] [Server thread/INFO]: <Steve> java.lang.OutOfMemoryError: Java heap space", true,
       "INFO"},
      {"[12:00:00] [Server thread/INFO]: [Server] hello there", true, "INFO"},
      {"[12:00:00] [Server thread/INFO]: [Big Boss_1] hello", true, "INFO"},
      {"[12:00:00] [Server thread/INFO]: * Steve waves", true, "INFO"},
      {"[12:00:00] [Server thread/WARN]: [Server] hello there", false, "WARN"},
      {"[12:00:00 INFO]: [Server] hi", true, "INFO"},
      {"[12:00:00] [Server thread/INFO]: [NameTooLongForTheRule] hi", false, "INFO"},
      {"[12:00:00] [Server thread/INFO]: Steve joined the game", false, "INFO"},
      {"> say hi", true, ""},
      {"[Tarnhold] 启动: java", true, ""},
      {"plain text", false, ""},
      {"\x1b[31m[12:00:00] [Server thread/ERROR]: §cred\r", false, "ERROR"},
  };
  std::vector<std::string> in;
  for (const auto& c : cases) in.push_back(c.line);
  // One record per input line, in the same order, so find and evidence can use raw line positions.
  std::vector<line> got = prepare(in);
  ASSERT_EQ(got.size(), in.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(got[i].skip, cases[i].skip);
    EXPECT_EQ(got[i].level, cases[i].level);
  }
  // The cleaned text drops the ANSI escape, the section-sign code with its letter and the trailing
  // carriage return. The level was still read from this line.
  EXPECT_EQ(got.back().text, "[12:00:00] [Server thread/ERROR]: red");
}

TEST(RuleCtx, EvidenceIsDistinctTrimmedCutAndAtMostFive) {
  Input in{.Lines = {"  same  ", "same", "\tsame", "b", "c", "d", "e", "f", std::string(400, 'x')}};
  ruleCtx c{.in = in, .lines = prepare(in.Lines)};
  // Trimming makes the first three lines one entry. Uniqueness then lets b through e fill the five
  // slots, and f is dropped.
  EXPECT_EQ(c.evidence({0, 1, 2, 3, 4, 5, 6, 7}), (Lines{"same", "b", "c", "d", "e"}));
  std::string cut = c.evidence({8}).at(0);
  EXPECT_EQ(cut, std::string(300, 'x') + "…");
  // Characters, not bytes: 400 Chinese characters keep 300 of them.
  std::string han;
  // Each of these characters is three bytes in UTF-8, so a byte cut at 300 would keep only 100 of
  // them. Expecting 300 shows the cut counts characters.
  for (int i = 0; i < 400; ++i) han += "中";
  Input in2{.Lines = {han}};
  ruleCtx c2{.in = in2, .lines = prepare(in2.Lines)};
  std::string want;
  for (int i = 0; i < 300; ++i) want += "中";
  EXPECT_EQ(c2.evidence({0}), (Lines{want + "…"}));
}

TEST(RuleCtx, FindPassesOverSkippedLines) {
  Input in{.Lines = {"[12:00:00] [Server thread/INFO]: <Steve> boom",
                     "[12:00:00] [Server thread/WARN]: boom", "> boom"}};
  ruleCtx c{.in = in, .lines = prepare(in.Lines)};
  EXPECT_EQ(c.find(RE2("boom")), (std::vector<size_t>{1}));
}

TEST(RuleCtx, ModLookups) {
  Input in{
      .Mods = {
          {.File = "a.jar", .ID = "alpha", .Also = {"alpha_api"}, .Mixins = {"alpha.mixins.json"}},
          {.File = "b.jar.disabled", .Disabled = true, .ID = "beta"},
          {.File = "c.jar", .ID = "gamma", .Mixins = {"shared.mixins.json"}}}};
  ruleCtx c{.in = in, .lines = {}};
  EXPECT_EQ(c.modFile("alpha"), "a.jar");
  EXPECT_EQ(c.modFile("alpha_api"), "a.jar");
  EXPECT_EQ(c.modFile("beta"), "b.jar.disabled");  // disabled jars count
  EXPECT_EQ(c.modFile("alph"), "");
  EXPECT_EQ(c.modByMixin("shared.mixins.json"),
            (std::pair<std::string, std::string>{"gamma", "c.jar"}));
  EXPECT_EQ(c.modByMixin("none.mixins.json"), (std::pair<std::string, std::string>{}));
}

// Loader cores get display names, and plugin-server cores share one label. Anything else,
// including an empty core, gets the generic label.
TEST(RuleCtx, LoaderNames) {
  std::pair<std::string, std::string> cases[] = {
      {"forge", "Forge"},   {"neoforge", "NeoForge"}, {"fabric", "Fabric"},
      {"paper", "插件服"},  {"folia", "插件服"},      {"leaves", "插件服"},
      {"purpur", "插件服"}, {"mohist", "这个服务端"}, {"vanilla", "这个服务端"},
      {"", "这个服务端"},
  };
  for (const auto& [core, want] : cases) {
    Input in{.Core = core};
    EXPECT_EQ((ruleCtx{.in = in, .lines = {}}.loaderName()), want) << core;
  }
}

TEST(RuleCtx, SuggestMB) {
  struct Case {
    bool raise;
    int64_t xmx, ram, avail, want;
  } cases[] = {
      {true, 4096, 16384, 0, 6144}, {true, 8192, 16384, 0, 12288}, {true, 12288, 16384, 0, 14336},
      {true, 14336, 16384, 0, 0},   {true, 4096, 0, 0, 0},         {true, 512, 4096, 0, 2048},
      {true, 1024, 2048, 0, 0},     {false, 8192, 0, 3000, 1024},  {false, 8192, 0, 5000, 3072},
      {false, 8192, 0, 0, 0},       {false, 8192, 0, 6000, 4096},  {false, 8192, 0, 100, 1024},
  };
  // When raising, 4096 of 16384 becomes 6144, and 12288 stops at 14336, which is 2048 below the
  // total. Both 14336 and unknown RAM give 0, meaning no suggestion. When lowering, with 6000 MB
  // available the answer is 4096, with 5000 it is 3072, and with 3000 or 100 it is 1024.
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.raise << " " << k.xmx << " " << k.ram << " " << k.avail);
    Input in{.XmxMB = k.xmx, .RAMMB = k.ram, .AvailMB = k.avail};
    EXPECT_EQ((ruleCtx{.in = in, .lines = {}}.suggestMB(k.raise)), k.want);
  }
}

TEST(Helpers, SmallTextHelpers) {
  // uniq keeps the first occurrence of each string in order and drops empty strings.
  EXPECT_EQ(uniq({"a", "", "b", "a", "c", "b"}), (Lines{"a", "b", "c"}));
  EXPECT_TRUE(uniq({"", ""}).empty());
  EXPECT_EQ(baseName("mods/x.jar"), "x.jar");
  EXPECT_EQ(baseName("C:\\srv\\mods\\y.jar"), "y.jar");
  EXPECT_EQ(baseName("z.jar"), "z.jar");
  EXPECT_EQ(toSlash("config\\a\\b.toml"), "config/a/b.toml");
  // Only the first log head is removed; a later "]: " inside the message stays.
  EXPECT_EQ(bodyOf("[12:00:00] [Server thread/INFO]: Steve: hi ]: x"), "Steve: hi ]: x");
  EXPECT_EQ(bodyOf("no head"), "no head");
  EXPECT_EQ(number("65"), 65);
  // number reads the whole string as a decimal and gives 0 on overflow or on trailing non-digits.
  EXPECT_EQ(number("99999999999999999999999"), 0);
  EXPECT_EQ(number("6x"), 0);
  EXPECT_TRUE(contains({"a", "b"}, "b"));
  EXPECT_FALSE(contains({"a", "b"}, "B"));
}

TEST(Analyze, EmptyInput) {
  Report r = Analyze(Input{});
  EXPECT_TRUE(r.Findings.empty());
  EXPECT_FALSE(r.Crashed);
  EXPECT_EQ(r.Lines, 0);
  // Here there is no "exit" key, but the crash report below has one, so ReportJSON leaves the key
  // out when the exit text is empty.
  EXPECT_EQ(util::Dump(ReportJSON(r)), R"({"findings":[],"crashed":false,"lines":0})");
}

// A crash with no error-severity finding gets the fallback "crash" finding, whose only evidence is
// the exit line.
TEST(Analyze, CrashFallbackWhenNoRuleFoundAnError) {
  Input in{.Lines = {kStart, "[12:00:00] [Server thread/INFO]: Done (2.0s)!", kCrashExit}};
  Report r = Analyze(in);
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_EQ(
      util::Dump(ReportJSON(r)),
      R"({"findings":[{"rule":"crash","title":"服务器异常退出","summary":"服务器自己退出了，本地规则没认出具体原因。",)"
      R"("fixes":["看看控制台里退出前最后几行 ERROR 和异常","配置了 AI 的话，可以让 AI 结合崩溃报告分析"],)"
      R"("evidence":["[Tarnhold] 服务器进程已退出（exit status 1）"],"severity":"error"}],)"
      R"("crashed":true,"exit":"[Tarnhold] 服务器进程已退出（exit status 1）","lines":3})");
}

// A warn finding does not explain the crash, so the fallback is still added, after it.
TEST(Analyze, WarnFindingDoesNotHoldBackTheCrashFinding) {
  Input in{
      .Lines = {kStart,
                "[12:00:00] [voicechat/WARN]: Player Steve has incompatible voice chat version "
                "(server=18, client=17)",
                kCrashExit}};
  Report r = Analyze(in);
  ASSERT_EQ(r.Findings.size(), 2u);
  EXPECT_EQ(r.Findings[0].Rule, "client-mismatch");
  EXPECT_EQ(r.Findings[0].Severity, "warn");
  EXPECT_EQ(r.Findings[1].Rule, "crash");
}

TEST(Analyze, ErrorFindingReplacesTheCrashFindingAndKeepsTableOrder) {
  Input in{.Lines = {kStart,
                     "[12:00:00] [main/INFO]: You need to agree to the EULA in order to run the "
                     "server. Go to eula.txt for more info.",
                     "[12:00:00] [Server thread/WARN]: **** FAILED TO BIND TO PORT!", kCrashExit},
           .Port = 25565};
  Report r = Analyze(in);
  ASSERT_EQ(r.Findings.size(), 2u);
  EXPECT_EQ(r.Findings[0].Rule, "port-in-use");
  // port-in-use comes before eula although the EULA line is earlier in the log, so findings follow
  // table order. This error finding also removes the crash fallback.
  EXPECT_EQ(r.Findings[1].Rule, "eula");
  EXPECT_TRUE(r.Crashed);
  EXPECT_EQ(r.Lines, 4);
}

}  // namespace
}  // namespace th::diag
