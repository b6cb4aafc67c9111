#include "mclog/mclog.h"

#include <gtest/gtest.h>

namespace th::mclog {
namespace {

// What a line means: the kind and the player fields.
struct Case {
  std::string name;
  std::string line;
  bool loose = false;
  bool any_thread = false;
  std::string format;
  int kind = kKindNone;
  std::string player;
  std::string text;
  bool not_secure = false;
};

TEST(Parse, MeaningTable) {
  const std::string v = "[12:00:01] [Server thread/INFO]: ";
  const std::string p = "[12:00:01 INFO]: ";
  const std::string f = "[12:00:01] [Server thread/INFO] ";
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
    Line l = ParseWith(c.line, c.loose, c.any_thread);
    EXPECT_EQ(l.Format, c.format);
    EXPECT_EQ(l.Kind, c.kind);
    EXPECT_EQ(l.Player, c.player);
    EXPECT_EQ(l.Text, c.text);
    EXPECT_EQ(l.NotSecure, c.not_secure);
  }
}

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
  Line l = Parse("\x1b[1m§6[Tarnhold]§r 服务器已正常关闭\r\r\n");
  EXPECT_EQ(l.Raw, "[Tarnhold] 服务器已正常关闭");
  EXPECT_EQ(l.Kind, kKindEcho);
  EXPECT_EQ(l.Format, "");
  EXPECT_EQ(Parse("[12:00:01] [Server thread/INFO]: <Steve> hello").Time, "12:00:01");
}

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

}  // namespace
}  // namespace th::mclog
