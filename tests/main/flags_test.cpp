/*
 * Tests ParseFlags, which turns the arguments into Flags plus a run decision, an exit code and
 * output text. It also tests UsageText and RestartArgs, which builds the arguments for a restart
 * from the flags and the port actually used.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

namespace th::main {
namespace {

TEST(ParseFlags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  // One or two dashes both work. Booleans take only =true or =false, and the last one given wins.
  // The port accepts 0x hex, a leading 0 as octal (010 is 8) and single underscores between
  // digits, with no range check. Parsing stops at the first non-flag, "--" or "-", so what follows
  // is never checked.
  const Case cases[] = {
      {.args = {}, .want = {}},
      {.args = {"-nogui"}, .want = {.nogui = true}},
      {.args = {"--nogui"}, .want = {.nogui = true}},
      {.args = {"-nogui=true", "-minimized=false"}, .want = {.nogui = true}},
      {.args = {"-nogui", "-nogui=false"}, .want = {}},
      {.args = {"--minimized", "-mcp"}, .want = {.minimized = true, .mcp = true}},
      {.args = {"-port", "8080"}, .want = {.port = 8080}},
      {.args = {"-port=8080"}, .want = {.port = 8080}},
      {.args = {"--port=0x1F"}, .want = {.port = 31}},
      {.args = {"-port", "010"}, .want = {.port = 8}},
      {.args = {"-port", "1_000"}, .want = {.port = 1000}},
      {.args = {"-port", "-5"}, .want = {.port = -5}},
      {.args = {"-port", "70000"}, .want = {.port = 70000}},
      {.args = {"-nogui", "extra", "-port", "x"}, .want = {.nogui = true}},
      {.args = {"--", "-port", "x"}, .want = {}},
      {.args = {"-", "-port", "x"}, .want = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedFlags p = ParseFlags(c.args);
    ASSERT_TRUE(p.run) << p.output;
    EXPECT_EQ(p.flags, c.want);
  }
}

TEST(ParseFlags, BadCommandLinesExitWithCodeTwoAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // "_1" and "1__0" fail where "1_000" passes, a number past the integer range is out of range,
  // and three dashes or an empty name is bad syntax.
  const Case cases[] = {
      {{"-port", "x"}, R"(invalid value "x" for flag -port: parse error)"},
      {{"-port="}, R"(invalid value "" for flag -port: parse error)"},
      {{"-port", "_1"}, R"(invalid value "_1" for flag -port: parse error)"},
      {{"-port", "1__0"}, R"(invalid value "1__0" for flag -port: parse error)"},
      {{"-port", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-nogui=yes"}, R"(invalid boolean value "yes" for -nogui: parse error)"},
      {{"-nogui=1"}, R"(invalid boolean value "1" for -nogui: parse error)"},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-mcp", "-x=1"}, "flag provided but not defined: -x"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedFlags p = ParseFlags(c.args);
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.exit_code, 2);
    // Each error is one line followed by the full usage text, with exit code 2.
    EXPECT_EQ(p.output, c.first_line + "\n" + UsageText());
  }
}

TEST(ParseFlags, HelpExitsWithCodeZero) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"-nogui", "-h", "-port", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ParsedFlags p = ParseFlags(args);
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.output, UsageText());
  }
}

TEST(ParseFlags, UsageNamesEveryOptionWithItsHelpText) {
  // Options are listed alphabetically, the port shows its type as int, and its default 27333
  // closes its line.
  EXPECT_EQ(UsageText(),
            "Usage of tarnhold:\n"
            "  -mcp\n"
            "    \tMCP 的 stdio 桥：由 AI 工具当子进程启动，把消息转给同一目录下运行着的 Tarnhold"
            "（不打开窗口）\n"
            "  -minimized\n"
            "    \t启动后隐藏窗口到托盘（配合开机自启）\n"
            "  -nogui\n"
            "    \t仅启动本地服务，不打开窗口\n"
            "  -port int\n"
            "    \t本地 Web 端口（被占用时自动改用随机端口） (default 27333)\n");
}

TEST(RestartArgs, KeepNoguiAndTheActualPort) {
  struct Case {
    Flags flags;
    int actual_port;
    std::vector<std::string> args;
  };
  // RestartArgs keeps -nogui, drops -minimized and always passes the port actually used: a run
  // that fell back from 27333 to 41234 restarts on 41234.
  const Case cases[] = {
      {{.nogui = true, .port = 27333}, 27333, {"-nogui", "-port", "27333"}},
      // The port the run got after a fallback, not the one asked for.
      {{.nogui = true, .port = 27333}, 41234, {"-nogui", "-port", "41234"}},
      {{.port = 0}, 35000, {"-port", "35000"}},
      // The window comes back shown: the user was just using the page.
      {{.minimized = true}, 27333, {"-port", "27333"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actual_port);
    EXPECT_EQ(RestartArgs(c.flags, c.actual_port), c.args);
  }
}

}  // namespace
}  // namespace th::main
