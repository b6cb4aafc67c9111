// What the manager reads from a server's output lines: its ready and stop lines, the
// stop words typed at its console, and the encoding of what it prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inst/lifecycle.h"
#include "util/text.h"

namespace th::inst {
namespace {

// Paper ignores case, drops one leading slash and needs the first word to be exactly stop, so
// "stop now" counts but "stopped", "//stop" and blanks do not. Waterfall stops only on end.
// Velocity takes shutdown, end or stop in any case.
TEST(StopCommand, StopWordsPerCore) {
  struct Case {
    std::string core, command;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {.core = "paper", .command = "/STOP", .want = true},
           {.core = "paper", .command = "stop now", .want = true},
           {.core = "paper", .command = "end", .want = false},
           {.core = "paper", .command = "stopped", .want = false},
           {.core = "paper", .command = "//stop", .want = false},
           {.core = "paper", .command = "  ", .want = false},
           {.core = "waterfall", .command = "end", .want = true},
           {.core = "waterfall", .command = "stop", .want = false},
           {.core = "velocity", .command = "shutdown", .want = true},
           {.core = "velocity", .command = "End", .want = true},
           {.core = "velocity", .command = "stop", .want = true},
       }) {
    // Labels each failure with its core and command, since every row runs in one loop.
    SCOPED_TRACE(c.core + " " + c.command);
    EXPECT_EQ(stopCommand(c.core, c.command), c.want);
  }
}

TEST(ServerReady, ReadyAndStopLines) {
  EXPECT_TRUE(serverReady(R"([12:00:00] [Server thread/INFO]: Done (1.234s)! For help)"));
  EXPECT_TRUE(serverReady("[12:00:00 INFO]: Listening on /0.0.0.0:25577"));
  EXPECT_TRUE(serverReady("Mohist 启动成功"));
  EXPECT_FALSE(serverReady("[12:00:00 INFO]: Done (loading"));
  EXPECT_TRUE(serverReady("[12:00:00 INFO]: Mohist started in 12s"));
  EXPECT_TRUE(serverReady("[12:00:00 INFO]: Mohist 启动成功！"));
  EXPECT_FALSE(serverReady("[12:00:00 INFO]: Mohist is loading"));
  EXPECT_FALSE(serverReady("[12:00:00 INFO]: Listening on 0.0.0.0"));
  EXPECT_FALSE(serverReady("[12:00:00 INFO]: Done)! (no"));

  // The text must follow a log prefix: "<Bob>" before it, extra words after it, or a missing
  // prefix all fail. The bracketed Essentials form passes.
  EXPECT_TRUE(isStopLine("[12:00:00] [Server thread/INFO]: Stopping the server"));
  EXPECT_TRUE(isStopLine("[12:00:00 INFO]: [Essentials: Stopping the server]  "));
  EXPECT_FALSE(isStopLine("[12:00:00 INFO]: <Bob> Stopping the server"));
  EXPECT_FALSE(isStopLine("[12:00:00 INFO]: Stopping the server now"));
  // What may follow the text: one "]" and the white space of the pattern, no more.
  EXPECT_TRUE(isStopLine("[12:00:00 INFO]: Stopping the server \t\f\r\n"));
  EXPECT_TRUE(isStopLine("[12:00:00 INFO]: Stopping the server] "));
  EXPECT_FALSE(isStopLine("[12:00:00 INFO]: Stopping the server]]"));
  EXPECT_FALSE(isStopLine("[12:00:00 INFO]: Stopping the server\v"));
  EXPECT_FALSE(isStopLine("[12:00:00 INFO]: Stopping the server ]"));
  EXPECT_FALSE(isStopLine("Stopping the server"));
  EXPECT_FALSE(isStopLine(""));
}

// "auto" and an empty name turn GBK bytes into UTF-8 just as "gbk" does. UTF-8 input stays as it
// is, and "utf-8" passes the bytes through unchanged.
TEST(DecodeConsole, EncodingsOfOutputLines) {
  const std::string gbk = *util::EncodeGBK("中文");
  EXPECT_EQ(decodeConsole(gbk, "auto"), "中文");
  EXPECT_EQ(decodeConsole(gbk, ""), "中文");
  EXPECT_EQ(decodeConsole(gbk, "gbk"), "中文");
  EXPECT_EQ(decodeConsole(gbk, "utf-8"), gbk);
  EXPECT_EQ(decodeConsole("中文", "auto"), "中文");
  EXPECT_EQ(decodeConsole("\xff\xff", "auto"), "\xff\xff");  // neither: kept as received
}

}  // namespace
}  // namespace th::inst
