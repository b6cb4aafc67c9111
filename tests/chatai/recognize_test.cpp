/*
 * Tests how server console lines become questions for the AI. Recognize reads a log line under
 * Rules, works out its format, and checks level, thread, logger and sender name. It then passes
 * the chat text to ParseAsk, which splits off the trigger prefix and options and chooses an
 * action. cutPrefix, usageQuestion, misplaced, validSender and compilePattern each get their own
 * table. Every refusal comes back as a reason text in place of an Ask, and ToJson output is pinned
 * to an exact key order.
 */
#include "chatai/recognize.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

namespace th::chatai {
namespace {

// The prefix list used unless a row sets its own.
const std::vector<std::string> kAI = {"@AI"};

// Defaults let each row list only the fields it cares about; an empty prefix leaves Prefix
// unchecked.
struct AskCase {
  std::string message;
  std::vector<std::string> prefixes = kAI;
  std::string action;  // "" when no ask is expected
  std::string question = "";
  std::vector<std::string> opts = {};
  std::string unknown = "";
  std::string example = "";
  std::string prefix = "";
};

TEST(ParseAsk, Table) {
  // The prefix matches case-insensitively, also with a full-width "＠", but only at the trimmed
  // start and only before a space or punctuation ("@AIbot" fails). The longer of two matching
  // prefixes wins. A bare prefix asks for help.
  const std::vector<AskCase> cases = {
      {.message = "@ai 你好", .action = "ask", .question = "你好", .prefix = "@ai"},
      {.message = "＠AI 你好", .action = "ask", .question = "你好", .prefix = "＠AI"},
      {.message = "  @AI   你好  ", .action = "ask", .question = "你好", .prefix = "@AI"},
      {.message = "@AIbot 你好", .action = ""},
      {.message = "你好 @AI", .action = ""},
      {.message = "@AI助手 你好",
       .prefixes = {"@AI", "@AI助手"},
       .action = "ask",
       .question = "你好",
       .prefix = "@AI助手"},
      {.message = "@AI", .action = "help"},
      {.message = "@AI,你好", .action = "ask", .question = "你好"},
      {.message = "@AI：你好", .action = "ask", .question = "你好"},
      {.message = "@AI　你好", .action = "ask", .question = "你好"},
      {.message = "@AI /私 /问 今天天气",
       .action = "ask",
       .question = "今天天气",
       .opts = {"私", "问"}},
      {.message = "@AI /P hello", .action = "ask", .question = "hello", .opts = {"私"}},
      {.message = "@AI 、私 hello", .action = "ask", .question = "hello", .opts = {"私"}},
      {.message = "@AI ／ASK hello", .action = "ask", .question = "hello", .opts = {"问"}},
      {.message = "@AI /私 /p x", .action = "ask", .question = "x", .opts = {"私"}},
      {.message = "@AI /私今晚怎么打末影龙",
       .action = "nospace",
       .unknown = "私今晚怎么打末影龙",
       .example = "今晚怎么打末影龙"},
      {.message = "@AI /私/问 你好",
       .action = "nospace",
       .question = "你好",
       .unknown = "私/问",
       .example = "/问 你好"},
      {.message = "@AI 今晚怎么打末影龙 /私",
       .action = "misplaced",
       .question = "今晚怎么打末影龙 /私",
       .example = "今晚怎么打末影龙"},
      {.message = "@AI 今晚  怎么打 /p",
       .action = "misplaced",
       .question = "今晚  怎么打 /p",
       .example = "今晚 怎么打"},
      {.message = "@AI /tp 怎么用", .action = "ask", .question = "/tp 怎么用"},
      {.message = "@AI /gamemode creative 怎么用",
       .action = "ask",
       .question = "/gamemode creative 怎么用"},
      {.message = "@AI /tp怎么用？", .action = "ask", .question = "/tp怎么用？"},
      {.message = "@AI /give how to use it?", .action = "ask", .question = "/give how to use it?"},
      {.message = "@AI /tp a b c d 怎么用",
       .action = "unknown",
       .question = "a b c d 怎么用",
       .unknown = "tp"},
      {.message = "@AI /xyz 你好", .action = "unknown", .question = "你好", .unknown = "xyz"},
      {.message = "@AI /地图 怎么用", .action = "unknown", .question = "怎么用", .unknown = "地图"},
      {.message = "@AI /帮助 /xyz", .action = "help", .opts = {"帮助"}},
      {.message = "@AI /help", .action = "help", .opts = {"帮助"}},
      {.message = "@AI /额度", .action = "quota", .opts = {"额度"}},
      {.message = "@AI /quota /xyz", .action = "unknown", .opts = {"额度"}, .unknown = "xyz"},
      {.message = "@AI / 你好", .action = "unknown", .question = "你好"},
      {.message = "@AI /abcdefghijklmnopqrstu", .action = "unknown", .unknown = "abcdefghijklmnop"},
      {.message = "@AI /私一二三四五六七八九十一二三四五六七八九十一二",
       .action = "nospace",
       .unknown = "私一二三四五六七八九十一二三四五",
       .example = "一二三四五六七八九十一二三四五六七八九十"},
  };
  // "/", "／" or "、" start an option; "P" and "ASK" map to 私 and 问, and repeats collapse. An option
  // glued to text gives nospace, and a trailing /私 gives misplaced. A command word followed by a
  // usage question stays in the question. Help beats an unknown option but quota does not. In the
  // last row the 23-character glued word keeps 16 characters as unknown and 20 as example.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<Ask> ask = ParseAsk(c.message, c.prefixes);
    if (c.action.empty()) {
      EXPECT_FALSE(ask.has_value());
      continue;
    }
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ(ask->Action, c.action);
    EXPECT_EQ(ask->Question, c.question);
    EXPECT_EQ(ask->Opts, c.opts);
    EXPECT_EQ(ask->Unknown, c.unknown);
    EXPECT_EQ(ask->Example, c.example);
    if (!c.prefix.empty()) {
      EXPECT_EQ(ask->Prefix, c.prefix);
    }
    // Private and NoExec must follow exactly from whether 私 and 问 are among the options.
    EXPECT_EQ(ask->Private, std::find(c.opts.begin(), c.opts.end(), "私") != c.opts.end());
    EXPECT_EQ(ask->NoExec, std::find(c.opts.begin(), c.opts.end(), "问") != c.opts.end());
  }
}

TEST(ParseAsk, EqualLengthPrefixesTheEarlierWins) {
  // Among equal-length prefixes the first listed wins, and Prefix keeps the message's own
  // spelling, "@Ai".
  auto ask = ParseAsk("@Ai 你好", {"@AI", "@ai"});
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->Prefix, "@Ai");
  EXPECT_FALSE(ParseAsk("@AI 你好", {"", "@X"}).has_value());
}

TEST(CutPrefix, FoldsCaseAndFullWidthAt) {
  std::string_view rest;
  // Full-width letters and "＠" fold to ASCII and case is ignored. rest keeps what follows the
  // match, leading space included.
  EXPECT_TRUE(cutPrefix("＠ａｉ 你好", "@ＡＩ", &rest));
  EXPECT_EQ(rest, " 你好");
  // Text shorter than the prefix fails, and an exact match leaves rest empty.
  EXPECT_FALSE(cutPrefix("@A", "@AI", &rest));
  EXPECT_TRUE(cutPrefix("@AI", "@AI", &rest));
  EXPECT_EQ(rest, "");
}

TEST(UsageQuestion, Table) {
  struct Case {
    std::string word, after;
    bool want;
  };
  // The word must be ASCII, must not start with a digit and must be at most 16 characters. The
  // text after must be a usage question. "give Steve speed" before it passes, "a b c d" fails, and
  // a word with the question glued on counts by itself.
  for (const auto& c : std::vector<Case>{
           {"tp", " 怎么用", true},
           {"tp", "怎么用吗？", true},
           {"tp", "", false},
           {"tp", "你好", false},
           {"gamemode", "creative 是什么意思", true},
           {"effect", "give Steve speed 这个命令怎么写", true},
           {"effect", "a b c d 怎么用", false},
           {"give", "HOW TO USE", true},
           {"地图", "怎么用", false},
           {"tp怎么用", "", true},
           {"1tp", "怎么用", false},
           {"abcdefghijklmnopq", "怎么用", false},
       }) {
    SCOPED_TRACE(c.word + "|" + c.after);
    EXPECT_EQ(usageQuestion(c.word, c.after), c.want);
  }
}

TEST(Misplaced, OnlyThePrivateOptionAfterTheQuestion) {
  // Only 私, written with "/" or "、" or as "P", counts, and only after a space that follows
  // question text.
  EXPECT_TRUE(misplaced("今晚 /私"));
  EXPECT_TRUE(misplaced("今晚 、P"));
  EXPECT_FALSE(misplaced("/私"));
  EXPECT_FALSE(misplaced("今晚 /问"));
  EXPECT_FALSE(misplaced("今晚/私"));
}

TEST(ValidSender, Table) {
  struct Case {
    std::string name;
    bool loose;
    std::string reason;
  };
  const std::string strict =
      "名字只认 1–16 位字母、数字、下划线；离线服的名字带别的字符时，可以打开「放宽名字规则」";
  const std::string nonASCII = "名字里有中文、空格或其他非 ASCII 字符：没法安全地写进命令，不认";
  // Strict names need 1–16 letters, digits or underscores. Loose names allow other ASCII but
  // refuse a leading "@", quote, backslash, non-ASCII characters, spaces and "<", and report a bad
  // length separately.
  for (const auto& c : std::vector<Case>{
           {"Steve_01", false, ""},
           {"Ste-ve", false, strict},
           {"", false, strict},
           {"abcdefghijklmnopq", false, strict},
           {"Ste-ve", true, ""},
           {"@Steve", true, "以 @ 开头的名字不认（写进命令会变成目标选择器）"},
           {"a\"b", true, "含 \" 或 \\ 的名字不认（会破坏命令）"},
           {"a\\b", true, "含 \" 或 \\ 的名字不认（会破坏命令）"},
           {"史蒂夫", true, nonASCII},
           {"a b", true, nonASCII},
           {"a<b", true, nonASCII},
           {"", true, "名字要 1–16 个字"},
           {"abcdefghijklmnopq", true, "名字要 1–16 个字"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validSender(c.name, c.loose), c.reason);
  }
}

TEST(CompilePattern, BlankBadAndMissingGroups) {
  auto blank = compilePattern("   ");
  ASSERT_TRUE(blank);
  // A blank pattern is not an error; it succeeds with a null pointer.
  EXPECT_EQ(*blank, nullptr);
  auto bad = compilePattern("(?P<name>");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("自定义正则写错了：")) << bad.error().message();
  // A pattern needs both named groups, name and msg; an unnamed second group is refused.
  auto groups = compilePattern("(?P<name>\\w+): (.*)");
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().message(),
            "自定义正则要有两个命名分组：(?P<name>…) 是名字，(?P<msg>…) 是聊天内容");
  // Spaces around the pattern do not stop it compiling.
  auto good = compilePattern(" ^\\[Chat\\] (?P<name>\\w+): (?P<msg>.*)$ ");
  ASSERT_TRUE(good);
  EXPECT_NE(*good, nullptr);
}

// An empty reason means the line must yield an Ask, and an empty format skips the format check.
// player is checked on every row and is empty when no sender was taken.
struct LineCase {
  std::string line;
  Rules rules;
  std::string reason;  // "" when the line asks
  std::string format = "";
  std::string player = "";
};

TEST(Recognize, ReasonsAndFormats) {
  Rules strict{.Prefixes = kAI};
  Rules loose{.Prefixes = kAI, .LooseNames = true};
  Rules anyThread{.Prefixes = kAI, .AnyThread = true};
  Rules two{.Prefixes = {"@AI", "@Bot"}};
  Rules custom{.Prefixes = kAI};
  // The custom pattern replaces the built-in formats, so a vanilla line fails to match it.
  custom.Pattern = *compilePattern(R"(^\[Chat\] (?P<name>\S+): (?P<msg>.*)$)");
  const std::string strictName =
      "名字只认 1–16 位字母、数字、下划线；离线服的名字带别的字符时，可以打开「放宽名字规则」";
  const std::vector<LineCase> cases = {
      {"[12:00:00] [Server thread/INFO]: <Steve> @AI 你好", strict, "", "vanilla", "Steve"},
      {"[12:00:00] [Async Chat Thread - #3/INFO]: <Steve> @AI 你好", strict, "", "vanilla",
       "Steve"},
      {"[12:00:00 INFO]: <Steve> @AI hi", strict, "", "paper", "Steve"},
      {"[12:00:00] [Server thread/INFO] [minecraft/DedicatedServer]: <Steve> @AI hi", strict, "",
       "forge", "Steve"},
      {"[12:00:00] [Server thread/INFO]: [Not Secure] <Steve> @AI hi", strict, "", "vanilla",
       "Steve"},
      {"[12:00:00] [Worker-1/INFO]: <Steve> @AI hi", anyThread, "", "vanilla", "Steve"},
      {"> say hi", strict, "Tarnhold 自己写进控制台的行（命令回显、提示），不看"},
      {"[Tarnhold] 游戏内 AI 回复（只发给 Steve）：[AI] 你好", custom,
       "Tarnhold 自己写进控制台的行（命令回显、提示），不看"},
      {"hello", strict,
       "认不出这一行的日志格式（Forge / NeoForge、原版 / Fabric、Paper "
       "三种都对不上）；装了改聊天格式的插件或模组的服，可以填自定义正则"},
      {"[12:00:00] [Server thread/WARN]: <Steve> @AI hi", strict, "不是 INFO 级别的日志，不是聊天",
       "vanilla"},
      {"[12:00:00] [Worker-1/INFO]: <Steve> @AI hi", strict,
       "线程「Worker-1」不是记录聊天的线程；线程名对不上的服，可以打开「不看线程名」", "vanilla"},
      {"[12:00:00] [Server thread/INFO] [mymod/Chat]: <Steve> @AI hi", strict,
       "记录器「mymod/Chat」不是记录聊天的 MinecraftServer", "forge"},
      {"[12:00:00] [Server thread/INFO]: Steve joined the game", strict,
       "不是玩家的聊天（聊天的正文形如 <名字> 内容）", "vanilla"},
      {"[12:00:00] [Server thread/INFO]: <Ste-ve> @AI hi", strict, strictName, "vanilla"},
      {"[12:00:00] [Server thread/INFO]: <abcdefghijklmnopq> @AI hi", loose,
       "名字超过 16 个字或含空白，不认", "vanilla"},
      {"[12:00:00] [Server thread/INFO]: <@Steve> @AI hi", loose,
       "以 @ 开头的名字不认（写进命令会变成目标选择器）", "vanilla", "@Steve"},
      {"[12:00:00] [Server thread/INFO]: <Ste-ve> @AI hi", loose, "", "vanilla", "Ste-ve"},
      {"[12:00:00] [Server thread/INFO]: <Steve> hello", two,
       "正文不是以触发前缀（@AI、@Bot）开头的，或者前缀后面直接跟着别的字", "vanilla", "Steve"},
      {"[Chat] Alex: @AI hi", custom, "", "custom", "Alex"},
      {"[12:00:00] [Server thread/INFO]: <Steve> @AI hi", custom, "自定义正则没有匹配上这一行",
       "custom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Hit hit = Recognize(c.line, c.rules);
    EXPECT_EQ(hit.Reason, c.reason);
    // An Ask is expected exactly when there is no reason.
    EXPECT_EQ(hit.Ask.has_value(), c.reason.empty());
    if (!c.format.empty()) {
      EXPECT_EQ(hit.Format, c.format);
    }
    EXPECT_EQ(hit.Player, c.player);
    // Chat is true exactly when a sender was taken, even one then refused by name, as with
    // "@Steve".
    EXPECT_EQ(hit.Chat, !c.player.empty());
  }
}

TEST(Recognize, HitAsJSON) {
  Hit hit =
      Recognize("[20:15:31] [Server thread/INFO]: <Steve> @AI /私 你好", Rules{.Prefixes = kAI});
  // Key order is fixed, so the whole dump is compared as one string.
  EXPECT_EQ(util::Dump(ToJson(hit)),
            R"({"format":"vanilla","thread":"Server thread","chat":true,"player":"Steve",)"
            R"("message":"@AI /私 你好","ask":{"prefix":"@AI","opts":["私"],"private":true,)"
            R"("noExec":false,"question":"你好","action":"ask"}})");
  Hit none = Recognize("hello", Rules{.Prefixes = kAI});
  OrderedJson j = ToJson(none);
  EXPECT_EQ(j["format"], "");
  // With nothing to report, thread and ask are left out while format stays as an empty string.
  EXPECT_FALSE(j.contains("thread"));
  EXPECT_FALSE(j.contains("ask"));
  EXPECT_EQ(j["chat"], false);
  Ask empty = *ParseAsk("@AI 你好", kAI);
  // Empty opts serialise as an empty array rather than being dropped.
  EXPECT_EQ(ToJson(empty)["opts"], OrderedJson::array());
}

}  // namespace
}  // namespace th::chatai
