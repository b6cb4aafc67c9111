/*
 * Tests the console-line parser. A meaning table for ParseWith covers the loose-name and
 * any-thread options, and other tables check the head fields of each layout, Clean's removal of
 * escape sequences and § colour codes, and ValidName's rule for names. A seeded corpus generator
 * builds tens of thousands of realistic and mutated lines. Each is parsed by the pre-checked
 * ParseWith and by detail::ParseEveryRule under all four flag combinations, and the results must
 * match field by field. The corpus also checks that MayBePlayerEvent never rejects a line the
 * strict parse calls a join or a leave.
 */
#include "mclog/mclog.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace th::mclog {
namespace {

// What a line means: the kind and the player fields.
struct Case {
  // Passed to SCOPED_TRACE, so a failing row reports its own label.
  std::string name;
  std::string line;
  // Second argument of ParseWith; the table shows it is what lets a non-ASCII sender through.
  bool loose = false;
  // Third argument of ParseWith; with it, chat from a thread outside the usual chat threads still
  // counts.
  bool any_thread = false;
  // Expected Format; empty when no head is recognised, which includes echo lines.
  std::string format;
  // Rows that stop before this field expect no meaning, and the aggregate defaults then expect an
  // empty player and text and NotSecure false.
  int kind = kKindNone;
  std::string player;
  // Expected chat text, with colour codes already stripped, as the "colour codes" row shows.
  std::string text;
  bool not_secure = false;
};

// Rows are aggregate-initialised, so a row that ends after kind relies on the member defaults for
// player, text and the not-secure flag.
TEST(Parse, MeaningTable) {
  // Layout "vanilla": bracketed time, then bracketed thread/level, then a colon.
  const std::string v = "[12:00:01] [Server thread/INFO]: ";
  // Layout "paper": time and level share one bracket, with no thread.
  const std::string p = "[12:00:01 INFO]: ";
  // Layout "forge": thread/level followed by a space; each row appends its own "[logger]: ".
  const std::string f = "[12:00:01] [Server thread/INFO] ";
  // Forge chat counts only under the MinecraftServer and DedicatedServer loggers, while a join
  // counts under any minecraft/ logger and a mod logger gives nothing. A leave at WARN gives
  // nothing. Lines that start with "> " or the bracketed program tag are kKindEcho with no format.
  // A 17-character name is refused.
  const Case cases[] = {
      {"vanilla chat", v + "<Steve> hello", false, false, "vanilla", kKindChat, "Steve", "hello"},
      {"not secure chat", v + "[Not Secure] <Steve> hi", false, false, "vanilla", kKindChat,
       "Steve", "hi", true},
      {"async chat thread", "[12:00:01] [Async Chat Thread - #3/INFO]: <Alex> yo", false, false,
       "vanilla", kKindChat, "Alex", "yo"},
      {"paper join", p + "Steve joined the game", false, false, "paper", kKindJoin, "Steve"},
      {"renamed player join", p + "Alex (formerly known as Bob) joined the game", false, false,
       "paper", kKindJoin, "Alex"},
      {"paper chat", p + "<Steve> paper chat", false, false, "paper", kKindChat, "Steve",
       "paper chat"},
      {"logged in", v + "Steve[/127.0.0.1:50000] logged in with entity id 7 at (0.5, 64.0, 0.5)",
       false, false, "vanilla", kKindJoin, "Steve"},
      {"left", v + "Steve left the game", false, false, "vanilla", kKindLeave, "Steve"},
      {"lost connection", v + "Steve lost connection: Disconnected", false, false, "vanilla",
       kKindLeave, "Steve"},
      {"forge chat", f + "[minecraft/MinecraftServer]: <Steve> hi", false, false, "forge",
       kKindChat, "Steve", "hi"},
      {"forge dedicated server chat", f + "[minecraft/DedicatedServer]: <Steve> hi", false, false,
       "forge", kKindChat, "Steve", "hi"},
      {"forge chat under another logger", f + "[minecraft/PlayerList]: <Steve> hi", false, false,
       "forge", kKindNone},
      {"forge join under a minecraft logger", f + "[minecraft/PlayerList]: Steve joined the game",
       false, false, "forge", kKindJoin, "Steve"},
      {"forge leave from a mod", f + "[somemod/Events]: Steve left the game", false, false, "forge",
       kKindNone},
      {"other thread chat", "[12:00:01] [Netty Worker/INFO]: <Steve> hi", false, false, "vanilla",
       kKindNone},
      {"other thread chat, any thread", "[12:00:01] [Netty Worker/INFO]: <Steve> hi", false, true,
       "vanilla", kKindChat, "Steve", "hi"},
      {"non-ascii sender", v + "<史蒂夫> 你好", false, false, "vanilla", kKindNone},
      {"non-ascii sender, loose names", v + "<史蒂夫> 你好", true, false, "vanilla", kKindChat,
       "史蒂夫", "你好"},
      {"leave at WARN", "[12:00:01] [Server thread/WARN]: Steve left the game", false, false,
       "vanilla", kKindNone},
      {"colour codes", v + "<§aSteve§r> §lhello§", false, false, "vanilla", kKindChat, "Steve",
       "hello"},
      {"escape sequences and line end", "\x1b[32m" + p + "Steve joined the game\x1b[0m\r\n", false,
       false, "paper", kKindJoin, "Steve"},
      {"own command echo", "> " + v + "<Steve> hi", false, false, "", kKindEcho},
      {"own console line", "[Tarnhold] " + p + "Steve joined the game", false, false, "",
       kKindEcho},
      {"no head", "Steve joined the game", false, false, "", kKindNone},
      {"name too long", p + "ABCDEFGHIJKLMNOPQ joined the game", false, false, "paper", kKindNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row goes through ParseWith so the flag columns take effect; rows with both flags false
    // behave as plain Parse would.
    Line l = ParseWith(c.line, c.loose, c.any_thread);
    EXPECT_EQ(l.Format, c.format);
    EXPECT_EQ(l.Kind, c.kind);
    EXPECT_EQ(l.Player, c.player);
    EXPECT_EQ(l.Text, c.text);
    EXPECT_EQ(l.NotSecure, c.not_secure);
  }
}

// Logger keeps its trailing slash and Msg may hold brackets. A one-digit hour or a lower-case
// level yields no head, so every field stays empty while Raw still carries the line.
TEST(Parse, HeadFieldsOfEachLayout) {
  struct Head {
    std::string line, format, time, thread, level, logger, msg;
  };
  const Head cases[] = {
      {"[12:00:01] [Server thread/INFO]: Preparing level \"world\"", "vanilla", "12:00:01",
       "Server thread", "INFO", "", "Preparing level \"world\""},
      {"[23:59:58 WARN]: Can't keep up!", "paper", "23:59:58", "", "WARN", "", "Can't keep up!"},
      {"[01:02:03] [main/DEBUG] [net.minecraftforge.fml/]: Loading [x]", "forge", "01:02:03",
       "main", "DEBUG", "net.minecraftforge.fml/", "Loading [x]"},
      {"[1:02:03] [main/INFO]: short hour", "", "", "", "", "", ""},
      {"[12:00:01] [main/info]: lower-case level", "", "", "", "", "", ""},
  };
  for (const Head& c : cases) {
    SCOPED_TRACE(c.line);
    // None of these messages is chat, a join or a leave, so Kind stays kKindNone for all of them.
    Line l = Parse(c.line);
    EXPECT_EQ(l.Format, c.format);
    EXPECT_EQ(l.Time, c.time);
    EXPECT_EQ(l.Thread, c.thread);
    EXPECT_EQ(l.Level, c.level);
    EXPECT_EQ(l.Logger, c.logger);
    EXPECT_EQ(l.Msg, c.msg);
    EXPECT_EQ(l.Raw, c.line);
    EXPECT_EQ(l.Kind, kKindNone);
  }
}

TEST(Parse, RawIsTheCleanedLine) {
  // Raw is the line after Clean with every trailing \r and \n removed. A line opened by the
  // bracketed program tag is an echo even without any time head.
  Line l = Parse("\x1b[1m§6[Tarnhold]§r 服务器已正常关闭\r\r\n");
  EXPECT_EQ(l.Raw, "[Tarnhold] 服务器已正常关闭");
  EXPECT_EQ(l.Kind, kKindEcho);
  EXPECT_EQ(l.Format, "");
  // Time is filled for a line that has a meaning too, not only for plain log lines.
  EXPECT_EQ(Parse("[12:00:01] [Server thread/INFO]: <Steve> hello").Time, "12:00:01");
}

// Parameterised CSI sequences go whole, and ESC plus one byte is a two-byte escape. § removes
// itself and the character after it, and a lone trailing § just disappears. In "§§x" the first §
// consumes the second, leaving "x".
TEST(Clean, RemovesEscapesAndColourCodes) {
  struct C {
    std::string in, want;
  };
  const C cases[] = {
      {"plain text", "plain text"},
      {"\x1b[0;31mred\x1b[0m", "red"},
      {"\x1b[38;5;208morange", "orange"},
      {"a\x1b"
       "Mb",
       "ab"},  // a two-byte escape
      {"§cred §lbold§r", "red bold"},
      {"trailing §", "trailing "},
      {"§§x", "x"},
      {"§中文", "文"},  // the character after § is one character, not one byte
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

// The limit is 16 characters of ASCII letters, digits or underscore; 17 fails, the empty name
// fails, and a lone underscore passes.
TEST(ValidName, AcceptsOnlyShortAsciiWordNames) {
  struct C {
    std::string name;
    bool valid;
  };
  const C cases[] = {
      {"Steve", true},
      {"A_b_1234567890_Z", true},    // 16
      {"A_b_1234567890_Zx", false},  // 17
      {"", false},
      {"has blank", false},
      {"史蒂夫", false},
      {"Stéve", false},
      {"a-b", false},
      {"_", true},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidName(c.name), c.valid);
  }
}

// A generated corpus of console lines as servers print them, with the near misses that
// each pre-check must not get wrong: heads of every layout (and broken ones), the usual
// threads, levels and loggers, chat, joins and leaves, noise, colour codes, escape
// sequences and line ends, then random cuts and insertions.
std::vector<std::string> Corpus(size_t n) {
  // Besides the valid heads of each layout, these include near misses the pre-checks must reject.
  // They cover a missing or doubled space, a one-digit hour, a non-digit minute, an empty thread,
  // a slash inside the thread, a missing colon and a bracket inside the logger. The empty head and
  // the echo prefixes are here too.
  const std::vector<std::string> heads = {
      "[12:00:01] [Server thread/INFO]: ",
      "[12:00:01] [Server thread/WARN]: ",
      "[12:00:01] [Async Chat Thread - #12/INFO]: ",
      "[12:00:01] [Async Chat Thread - #/INFO]: ",
      "[12:00:01] [User Authenticator #1/INFO]: ",
      "[12:00:01] [Netty Epoll Server IO #2/INFO]: ",
      "[12:00:01 INFO]: ",
      "[12:00:01 WARN]: ",
      "[12:00:01 info]: ",
      "[12:00:01] [Server thread/INFO] [minecraft/MinecraftServer]: ",
      "[12:00:01] [Server thread/INFO] [minecraft/DedicatedServer]: ",
      "[12:00:01] [Server thread/INFO] [minecraft/PlayerList]: ",
      "[12:00:01] [Server thread/INFO] [somemod/Events]: ",
      "[12:00:01] [main/DEBUG] []: ",
      "[12:00:01] [Server thread/INFO] [a]b]: ",
      "[12:00:01] [Server/thread/INFO]: ",
      "[12:00:01] [Server thread/INFO] ",
      "[12:00:01] [/INFO]: ",
      "[1:00:01] [main/INFO]: ",
      "[12:00:01][main/INFO]: ",
      "[12:00:01]  [main/INFO]: ",
      "[12:00:01 ]: ",
      "[12:00:01 INFO] ",
      "[Server thread/INFO]: ",
      "",
      "> ",
      "[Tarnhold] ",
      "[Tarnhold]",
      "[12:0a:01] [x/INFO]: "};
  // Names on both sides of ValidName: 16 and 17 characters, non-ASCII, a blank, an angle bracket,
  // a closing bracket, and the empty name.
  const std::vector<std::string> names = {
      "Steve", "Alex_99", "A_b_1234567890_Z", "A_b_1234567890_Zx", "史蒂夫", "a b", "a<b", "x]y",
      "",      "Notch"};
  // Each {} is later replaced by a name. The near misses include a missing space after >, trailing
  // punctuation, a cut-off phrase, a doubled space, an empty reason and a whole head nested inside
  // the message.
  const std::vector<std::string> messages = {
      "<{}> hello",
      "[Not Secure] <{}> hi there",
      "<{}>hi",
      "< {}> hi",
      "<{}> ",
      "[Not Secure]<{}> hi",
      "{} joined the game",
      "{} (formerly known as Bob) joined the game",
      "{} (formerly known as ) joined the game",
      "{} joined the game!",
      "{} joined the gam",
      "{} left the game",
      "{} left the game.",
      "{}[/127.0.0.1:50000] logged in with entity id 7 "
      "at (0.5, 64.0, 0.5)",
      "{}[/1.2.3.4:5] logged in with entity id x at (0, 0, 0)",
      "{}[local] logged in with entity id 3 at (1, 2, 3) ",
      "{} lost connection: Disconnected",
      "{} lost connection:",
      "{} lost  connection: x",
      "Preparing spawn area: 42%",
      "Done (3.142s)! For help, type \"help\"",
      "Stopping the server",
      "Can't keep up! Is the server overloaded? Running 2034ms or 40 ticks behind",
      "[{}: Stopping the server]",
      "There are 0 of a max of 20 players online: ",
      "UUID of player {} is 069a79f4-44e9-4726-a5be-fca90e38aaf5",
      "Saving chunks for level",
      "{}",
      "<{}> <{}> nested",
      "[12:00:01] [Server thread/INFO]: {} left the game"};
  // The empty decoration is listed three times, so about 3 lines in 11 get none.
  const std::vector<std::string> decorations = {"",       "",        "",   "\r", "\r\n", "\n",
                                                "\r\r\n", "\x1b[0m", "§r", "§",  " "};
  // A fixed seed gives the same corpus on every run, so a failing line reproduces.
  std::mt19937 rng(20261214);
  // Uniform pick over one of the non-empty lists above, returning a reference into that list.
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  // The draw is in 0..99, so chance(p) is true with probability p/100.
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
  };
  std::vector<std::string> out;
  out.reserve(n);
  while (out.size() < n) {
    std::string msg = pick(messages);
    // Each {} gets its own pick, so "<{}> <{}> nested" may hold two different names. The search
    // restarts from the front each time, and it ends because no name contains "{}".
    for (size_t at; (at = msg.find("{}")) != std::string::npos;) msg.replace(at, 2, pick(names));
    std::string line = pick(heads) + msg + pick(decorations);
    // One line in ten gets a colour prefix before the head, an escape sequence or a § code with
    // equal odds.
    if (chance(10)) line.insert(0, chance(50) ? "\x1b[32m" : "§a");
    if (chance(10) && !line.empty()) {
      // A colour code or an escape sequence somewhere inside, possibly within a fixed text.
      size_t at = std::uniform_int_distribution<size_t>(0, line.size())(rng);
      line.insert(at, chance(50) ? "§l" : "\x1b[1m");
    }
    if (chance(10) && !line.empty()) {  // a cut anywhere, as a byte-level mutation
      // The new length is at most size()-1, so a cut always removes at least one byte and may
      // leave the line empty.
      line.resize(std::uniform_int_distribution<size_t>(0, line.size() - 1)(rng));
    }
    if (chance(5) && !line.empty()) {  // one byte changed
      size_t at = std::uniform_int_distribution<size_t>(0, line.size() - 1)(rng);
      // The replacement is one of ten delimiter characters that the heads and messages rely on, to
      // produce near misses.
      line[at] = "[]<> :/#)("[std::uniform_int_distribution<int>(0, 9)(rng)];
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Compares every Line field the tests read, so the assertion can report the offending line and
// flags.
bool SameLine(const Line& a, const Line& b) {
  return a.Raw == b.Raw && a.Format == b.Format && a.Time == b.Time && a.Thread == b.Thread &&
         a.Level == b.Level && a.Logger == b.Logger && a.Msg == b.Msg && a.Kind == b.Kind &&
         a.Player == b.Player && a.Text == b.Text && a.NotSecure == b.NotSecure;
}

// For each line and each flag combination the fast path must equal the full rule set exactly. Bit
// 0 of flags is loose and bit 1 is any_thread.
TEST(Parse, PreCheckedParseEqualsEveryRuleParseOverCorpus) {
  std::vector<std::string> corpus = Corpus(60000);
  // Indexed by Kind, so the kinds are taken to be the values 0 to 4.
  int kinds[5] = {0, 0, 0, 0, 0};
  for (const std::string& line : corpus) {
    for (int flags = 0; flags < 4; ++flags) {
      bool loose = flags & 1, any_thread = flags & 2;
      Line fast = ParseWith(line, loose, any_thread);
      Line full = detail::ParseEveryRule(line, loose, any_thread);
      ASSERT_TRUE(SameLine(fast, full)) << "line: " << line << " flags " << flags;
      // Counted from the full parse, which gives 240000 results over the 60000 lines.
      ++kinds[full.Kind];
    }
    // MayBePlayerEvent is a pre-filter: it may pass lines that are no event, but it must pass
    // every join or leave the strict parse finds.
    Line strict = detail::ParseEveryRule(line, false, false);
    if (strict.Kind == kKindJoin || strict.Kind == kKindLeave) {
      ASSERT_TRUE(MayBePlayerEvent(line)) << "line: " << line;
    }
  }
  // The corpus reaches every kind, so the comparison covers every rule.
  for (int kind = 0; kind < 5; ++kind) EXPECT_GT(kinds[kind], 100) << "kind " << kind;
}

TEST(MayBePlayerEvent, PassesJoinsAndLeavesAndSkipsOrdinaryLines) {
  EXPECT_TRUE(MayBePlayerEvent("[12:00:01 INFO]: Steve joined the game\r\n"));
  EXPECT_TRUE(MayBePlayerEvent("[12:00:01] [Server thread/INFO]: Steve lost connection: x"));
  // The § code inside "gam§ae" is removed before matching, giving "game".
  EXPECT_TRUE(MayBePlayerEvent("[12:00:01 INFO]: Steve left the gam§ae"));  // cleaned first
  EXPECT_FALSE(MayBePlayerEvent("[12:00:01] [Server thread/INFO]: Preparing spawn area: 42%"));
  EXPECT_FALSE(MayBePlayerEvent("[12:00:01] [Server thread/INFO]: <Steve> hi"));
  // A lost connection in every head, with names of 1 and 16 characters; the text
  // elsewhere in the message is no lost connection.
  EXPECT_TRUE(MayBePlayerEvent("[12:00:01] [Server thread/INFO] [minecraft/X]: A lost connection: y"));
  EXPECT_TRUE(MayBePlayerEvent("[12:00:01 INFO]: Abcdefghijklmnop lost connection: Timed out"));
  EXPECT_FALSE(MayBePlayerEvent("[12:00:01 INFO]: Abcdefghijklmnopq lost connection: x"));
  // More than one word before the phrase is no name, and neither is the empty name in the next
  // line.
  EXPECT_FALSE(MayBePlayerEvent("[12:00:01 INFO]: The player Steve lost connection: x"));
  EXPECT_FALSE(MayBePlayerEvent("[12:00:01 INFO]:  lost connection: x"));
  EXPECT_FALSE(MayBePlayerEvent("Steve lost connection: no head"));
  // A name of 16 characters that take more than 16 bytes (letters beyond ASCII): the
  // player must not stay shown online after such a leave. Bytes that are no UTF-8 pass
  // the pre-check too, whatever the parser then makes of them.
  const std::string cjk16 = "[12:00:01 INFO]: 一二三四五六七八九十一二三四五六 lost connection: x";
  const std::string bytes16 = "[12:00:01 INFO]: " + std::string(16, '\x85') + " lost connection: x";
  const std::string cjk17 = "[12:00:01 INFO]: 一二三四五六七八九十一二三四五六七 lost connection: x";
  EXPECT_TRUE(MayBePlayerEvent(cjk16));
  EXPECT_TRUE(MayBePlayerEvent(bytes16));
  EXPECT_FALSE(MayBePlayerEvent(cjk17));
  // For these lines the pre-check agrees with Parse both ways: it passes a line exactly when Parse
  // calls it a leave.
  for (std::string line : {std::string("[12:00:01 INFO]: Abcdefghijklmnop lost connection: Timed out"),
                           std::string("[12:00:01 INFO]: Abcdefghijklmnopq lost connection: x"),
                           std::string("[12:00:01 INFO]: The player Steve lost connection: x"),
                           cjk16, cjk17}) {
    const int kind = Parse(line).Kind;
    EXPECT_EQ(kind == kKindLeave, MayBePlayerEvent(line)) << line;
  }
}

}  // namespace
}  // namespace th::mclog
