/*
 * Tests how the Java command line is built from Settings. The order is memory, encoding
 * properties, extra JVM flags, then the jar or argument file and nogui. The tests cover which
 * argument file the start names, refusal of launch targets outside the server folder, the log4j
 * flags chosen by version, core and config file, and how user JVM arguments merge with those
 * flags. They also check the quoting and title escaping of the Windows start script, and the
 * run.bat and user_jvm_args.txt files that writeRunBat produces.
 */
#include "inst/launch.h"

#include <gtest/gtest.h>

#include <map>

#include "inst/temp_dir.h"
#include "util/files.h"

namespace th::inst {
namespace {

using testing::TempDir;
using Args = std::vector<std::string>;

Settings Base() {
  Settings s;
  s.Name = "srv";
  s.Core = "paper";
  s.MC = "1.20.4";
  s.JavaPath = "/opt/java/bin/java";
  s.XmxMB = 4096;
  s.XmsMB = 1024;
  s.LaunchTarget = "jar:server.jar";
  return s;
}

// An empty or "utf-8" encoding adds the stdout and stderr encoding properties, while "gbk" keeps
// only file.encoding. Extra JVM flags sit after the encoding properties and before the target. A
// target without a "jar:" or "args:" prefix adds neither a target nor nogui.
TEST(LaunchArgs, BuildsTheCommandLineInOrder) {
  struct Case {
    const char* name;
    std::string target;
    std::string encoding;
    Args extra;
    Args want;
  } cases[] = {
      {.name = "jar auto",
       .target = "jar:server.jar",
       .want = {"-Xms1024M", "-Xmx4096M", "-Dfile.encoding=UTF-8", "-Dstdout.encoding=UTF-8",
                "-Dstderr.encoding=UTF-8", "-jar", "server.jar", "nogui"}},
      {.name = "gbk",
       .target = "jar:server.jar",
       .encoding = "gbk",
       .extra = {"-XX:+UseG1GC"},
       .want = {"-Xms1024M", "-Xmx4096M", "-Dfile.encoding=UTF-8", "-XX:+UseG1GC", "-jar",
                "server.jar", "nogui"}},
      {.name = "args",
       .target = "args:libraries/net/neoforged/neoforge/21.1.1/win_args.txt",
       .want = {"-Xms1024M", "-Xmx4096M", "-Dfile.encoding=UTF-8", "-Dstdout.encoding=UTF-8",
                "-Dstderr.encoding=UTF-8",
                "@libraries/net/neoforged/neoforge/21.1.1/win_args.txt", "nogui"}},
      {.name = "no prefix",
       .target = "server.jar",
       .encoding = "utf-8",
       .want = {"-Xms1024M", "-Xmx4096M", "-Dfile.encoding=UTF-8", "-Dstdout.encoding=UTF-8",
                "-Dstderr.encoding=UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Base();
    s.LaunchTarget = c.target;
    s.ConsoleEncoding = c.encoding;
    s.ExtraJVM = c.extra;
    TempDir dir;
    // The empty temporary folder serves as the server folder, so no argument file exists for the
    // "args" case.
    auto got = launchArgs(s, dir.path());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

// Java on this platform cannot open a path written with backslashes, and the installer's
// win_args.txt separates its class path with ';', which Java here does not split: the
// start names the platform's file, where the installer wrote one.
TEST(LaunchArgs, ArgumentFileInThePlatformsForm) {
  const std::string folder = "libraries/net/minecraftforge/forge/1.20.1-47.2.0";
  Settings s = Base();
  s.LaunchTarget = "args:" + folder + "/win_args.txt";
  TempDir dir;
  std::filesystem::create_directories(dir / folder);
  ASSERT_TRUE(util::WriteFile(dir / folder / "win_args.txt", "-cp a.jar;b.jar\n"));

  // With only win_args.txt present, the start names it as written. The target sits just before the
  // closing nogui.
  auto only_win = launchArgs(s, dir.path());
  ASSERT_TRUE(only_win.ok());
  EXPECT_EQ(only_win->at(only_win->size() - 2), "@" + folder + "/win_args.txt");

  // Once unix_args.txt exists beside it, the start names that file instead.
  ASSERT_TRUE(util::WriteFile(dir / folder / "unix_args.txt", "-cp a.jar:b.jar\n"));
  auto both = launchArgs(s, dir.path());
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->at(both->size() - 2), "@" + folder + "/unix_args.txt");
  EXPECT_EQ(both->back(), "nogui");

  // A target written with backslashes reaches Java with the platform's separator too.
  s.LaunchTarget = "args:libraries\\net\\minecraftforge\\forge\\1.20.1-47.2.0\\win_args.txt";
  auto back = launchArgs(s, dir.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at(back->size() - 2), "@" + folder + "/unix_args.txt");

  // The start script of the folder keeps the Windows form.
  s.LaunchTarget = "args:" + folder + "/win_args.txt";
  // runBatText keeps the Windows form, with backslashes, inside a quoted argument.
  auto bat = runBatText(s);
  ASSERT_TRUE(bat.ok());
  EXPECT_NE(bat->find("\"@libraries\\net\\minecraftforge\\forge\\1.20.1-47.2.0\\win_args.txt\""),
            std::string::npos);
}

TEST(LaunchArgs, RefusesATargetOutsideTheServerFolder) {
  // The refused targets climb out with "..", use absolute or drive-letter paths, or name a network
  // share, and are written with either separator. The error names the target, and writeRunBat
  // refuses too, leaving no run.bat behind.
  for (const char* target :
       {"jar:../other/server.jar", "jar:/opt/server.jar", "args:..\\x\\win_args.txt",
        "args:libraries/../../x.txt", "jar:C:\\server.jar", "jar:..", "args:\\\\host\\s.txt"}) {
    SCOPED_TRACE(target);
    Settings s = Base();
    s.LaunchTarget = target;
    auto got = launchArgs(s, "/srv");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), std::string("启动目标不在服务器文件夹里：") + target);
    TempDir dir;
    EXPECT_FALSE(writeRunBat(s, dir.path()).ok());
    EXPECT_FALSE(std::filesystem::exists(dir / "run.bat"));
  }
  // A ".." that stays inside the folder, or dots inside a file name, are accepted.
  for (const char* target :
       {"jar:server.jar", "args:libraries/a/../b/win_args.txt", "jar:a..b.jar"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(checkLaunchTarget(target).ok());
  }
}

TEST(Log4jFlags, DependsOnVersionCoreAndConfigFile) {
  // A small cached order: index = release order.
  std::map<std::string, int> known = {{"1.12.2", 0}, {"1.16.5", 1}, {"1.17", 2},
                                      {"1.17.1", 3}, {"1.18.1", 4}, {"1.18.2", 5}};
  // The order answers whether a is the same as or later than b, and nullopt when either version is
  // unknown to it.
  VersionOrder order = [&](const std::string& a, const std::string& b) -> std::optional<bool> {
    if (!known.contains(a) || !known.contains(b)) return std::nullopt;
    return known[a] >= known[b];
  };
  const std::string no_lookups(kNoLookupsFlag), config(kLog4jConfigFlag);
  struct Case {
    const char* name;
    std::string core;
    std::string mc;
    bool config_file;
    Args extra;
    Args want;
  } cases[] = {
      {.name = "1.16.5 with file",
       .core = "paper",
       .mc = "1.16.5",
       .config_file = true,
       .want = {no_lookups, config}},
      {.name = "1.16.5 without file",
       .core = "paper",
       .mc = "1.16.5",
       .config_file = false,
       .want = {no_lookups}},
      {.name = "1.17.1",
       .core = "forge",
       .mc = "1.17.1",
       .config_file = true,
       .want = {no_lookups}},
      {.name = "1.18.2", .core = "paper", .mc = "1.18.2", .config_file = true, .want = {}},
      {.name = "1.18.1", .core = "paper", .mc = "1.18.1", .config_file = true, .want = {}},
      {.name = "proxy", .core = "velocity", .mc = "1.12.2", .config_file = true, .want = {}},
      {.name = "unknown core counts as game",
       .core = "spigot",
       .mc = "1.12.2",
       .config_file = true,
       .want = {no_lookups, config}},
      {.name = "unknown version keeps present flags",
       .core = "paper",
       .mc = "24w14a",
       .config_file = true,
       .extra = {"-Xss4M", config, no_lookups},
       .want = {config, no_lookups}},
      {.name = "unknown version, file gone",
       .core = "paper",
       .mc = "24w14a",
       .config_file = false,
       .extra = {config, no_lookups},
       .want = {no_lookups}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config_file) dir.Write(std::string(kLog4jConfigFile), "<Configuration/>");
    Settings s = Base();
    s.Core = c.core;
    s.MC = c.mc;
    s.ExtraJVM = c.extra;
    EXPECT_EQ(log4jFlags(s, dir.path(), order), c.want);
  }
  TempDir dir;
  Settings s = Base();
  s.MC = "1.16.5";
  s.ExtraJVM = {no_lookups};
  // With no order at all, 1.16.5 is treated like an unknown version: only the flag already present
  // is kept.
  EXPECT_EQ(log4jFlags(s, dir.path(), nullptr), Args{no_lookups});
}

// A user argument that sets a flag's key, with any value, is removed. The first copy of a flag
// already given stays in place and later copies go, while flags not yet present are appended in
// order. With no flags, the arguments pass unchanged, duplicates included.
TEST(WithJVMFlags, MergesUserArgumentsWithFlags) {
  const std::string no_lookups(kNoLookupsFlag), config(kLog4jConfigFlag);
  struct Case {
    const char* name;
    Args args;
    Args flags;
    Args want;
  } cases[] = {
      {.name = "user sets false",
       .args = {"-Dlog4j2.formatMsgNoLookups=false", "-Xss4M"},
       .flags = {no_lookups},
       .want = {"-Xss4M", no_lookups}},
      {.name = "given twice",
       .args = {"-A", no_lookups, "-B", no_lookups},
       .flags = {no_lookups},
       .want = {"-A", no_lookups, "-B"}},
      {.name = "no flags keeps duplicates",
       .args = {"-A", "-A", config},
       .flags = {},
       .want = {"-A", "-A", config}},
      {.name = "flags appended in order",
       .args = {"-A"},
       .flags = {no_lookups, config},
       .want = {"-A", no_lookups, config}},
      {.name = "other value of a flag key dropped",
       .args = {"-Dlog4j.configurationFile=mine.xml"},
       .flags = {config},
       .want = {config}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withJVMFlags(c.args, c.flags), c.want);
  }
}

TEST(BatQuote, QuotesEveryArgument) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {.in = "plain", .want = "\"plain\""},
      {.in = "C:\\Program Files\\Java\\", .want = "\"C:\\Program Files\\Java\\\\\""},
      {.in = "100%", .want = "\"100%%\""},
      {.in = "a\\\\%b", .want = "\"a\\\\%%b\""},
      {.in = "say \"hi\"", .want = "\"say \"\"hi\"\"\""},
      {.in = "a\\\"b", .want = "\"a\\\\\"\"b\""},
      {.in = "tab\there", .want = "\"tab here\""},
      {.in = "", .want = "\"\""},
      {.in = "中文", .want = "\"中文\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(batQuoteArg(c.in), c.want);
  }
}

TEST(BatQuote, EscapesTheTitle) {
  // The characters & ( ) | < > ^ get a caret and '%' is doubled. The line breaks LF and U+0085 (C2
  // 85) become blanks.
  EXPECT_EQ(batEscapeTitle("A&B (1) | <x> ^ 50%"), "A^&B ^(1^) ^| ^<x^> ^^ 50%%");
  EXPECT_EQ(batEscapeTitle("a\nb\xC2\x85"
                           "c"),
            "a b c");
}

TEST(WriteRunBat, WritesTheGoldenFile) {
  TempDir dir;
  Settings s = Base();
  s.Name = "生存 & (测试) 100%";
  s.JavaPath = "C:\\Java\\jdk 17\\bin\\java.exe";
  s.ExtraJVM = {"-Dmotd=50%", "-Dx=a^b"};
  ASSERT_TRUE(writeRunBat(s, dir.path()).ok());
  // The golden file has CRLF line ends and switches to code page 65001 before the title. It
  // changes to the script's own folder, then runs the fully quoted command. Inside the quotes '^'
  // is left alone but '%' is still doubled.
  EXPECT_EQ(dir.Read("run.bat"),
            "@echo off\r\n"
            "setlocal DisableDelayedExpansion\r\n"
            "chcp 65001 >nul\r\n"
            "title 生存 ^& ^(测试^) 100%% - Tarnhold\r\n"
            "cd /d \"%~dp0\"\r\n"
            "\"C:\\Java\\jdk 17\\bin\\java.exe\" \"-Xms1024M\" \"-Xmx4096M\" "
            "\"-Dfile.encoding=UTF-8\" \"-Dstdout.encoding=UTF-8\" \"-Dstderr.encoding=UTF-8\" "
            "\"-Dmotd=50%%\" \"-Dx=a^b\" \"-jar\" \"server.jar\" \"nogui\"\r\n"
            "pause\r\n");
  // A jar target writes no user_jvm_args.txt.
  EXPECT_FALSE(std::filesystem::exists(dir / "user_jvm_args.txt"));
  EXPECT_TRUE(IsOurRunBat(dir.Read("run.bat")));
  // A title with another suffix is still recognised, but text with LF-only line ends is not.
  EXPECT_TRUE(IsOurRunBat("title x - Varnstead\r\ncd /d \"%~dp0\"\r\n"));
  EXPECT_FALSE(IsOurRunBat("title x - Tarnhold\ncd /d \"%~dp0\"\n"));
}

TEST(WriteRunBat, WritesUserJvmArgsForAnArgumentFile) {
  TempDir dir;
  Settings s = Base();
  s.XmsMB = 512;
  s.XmxMB = 2048;
  s.ConsoleEncoding = "gbk";
  s.LaunchTarget = "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt";
  ASSERT_TRUE(writeRunBat(s, dir.path()).ok());
  // For an argument file, the memory flags go into user_jvm_args.txt after a header line.
  EXPECT_EQ(dir.Read("user_jvm_args.txt"), "# Tarnhold 生成\n-Xms512M\n-Xmx2048M\n");
  // The command ends with the argument file in Windows form and nogui, followed by pause.
  EXPECT_NE(dir.Read("run.bat").find(
                "\"@libraries\\net\\minecraftforge\\forge\\1.20.1-47.2.0\\win_args.txt\" "
                "\"nogui\"\r\npause\r\n"),
            std::string::npos);
}

TEST(WriteRunBat, ReportsTheWriteError) {
  TempDir dir;
  // Writing into a missing folder reports the error rather than creating the folder.
  EXPECT_FALSE(writeRunBat(Base(), dir / "missing").ok());
}

}  // namespace
}  // namespace th::inst
