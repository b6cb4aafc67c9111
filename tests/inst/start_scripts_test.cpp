/*
 * Tests how a server folder's launch target and heap are guessed from the files already there.
 * scanArgsTargets lists Forge and NeoForge argument files under libraries with a rank and the
 * versions it can find. scanScripts reads start scripts for named jars, argument files and -Xmx
 * heaps. xmxOf, isScriptComment, readUserJVMArgs and argfileTokens parse the pieces these scans
 * rely on. Scripts that writeRunBat produced are recognised by IsOurRunBat and IsOurRunSh and give
 * no hints.
 */
#include "inst/start_scripts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "inst/launch.h"
#include "inst/run_sh.h"
#include "inst/temp_dir.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Paths relative to the server folder, ending in a slash so a build folder's name can follow.
constexpr char kNeo[] = "libraries/net/neoforged/neoforge/";
constexpr char kForge[] = "libraries/net/minecraftforge/forge/";

// Builds compare as numbers: 20.4.237 ranks above 20.4.80, though "237" sorts before "80" as text.
// Only folders holding win_args.txt count, so the unix-only and empty folders are skipped.
TEST(ScanArgsTargets, NeoForgeNewestFirstThenForge) {
  TempDir dir;
  dir.Write(std::string(kForge) + "1.20.1-47.2.0/win_args.txt", "-Dx=1 net.Main\n");
  dir.Write(std::string(kNeo) + "20.4.80/win_args.txt",
            "--launchTarget forgeserver --fml.neoForgeVersion 20.4.80 --fml.mcVersion 1.20.4\n");
  dir.Write(std::string(kNeo) + "20.4.237/win_args.txt",
            "--fml.mcVersion\t1.20.4\r\n--fml.neoForgeVersion 20.4.237 --fml.mcVersion");
  dir.Write(std::string(kNeo) + "20.2.1-beta/unix_args.txt", "only the unix file");
  fs::create_directories(dir / (std::string(kNeo) + "empty"));

  auto got = scanArgsTargets(dir.path().string());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Target, std::string("args:") + kNeo + "20.4.237/win_args.txt");
  EXPECT_EQ(got[0].Core, "neoforge");
  EXPECT_EQ(got[0].MC, "1.20.4");  // a last field has no value after it
  EXPECT_EQ(got[0].Build, "20.4.237");
  // The newest NeoForge build ranks 50 and each older one one less. The Forge list starts again at
  // 50.
  EXPECT_EQ(got[0].rank, 50);
  EXPECT_EQ(got[1].Build, "20.4.80");
  EXPECT_EQ(got[1].rank, 49);
  // Without "--fml.mcVersion" a Forge folder name gives the version and the build.
  EXPECT_EQ(got[2].Target, std::string("args:") + kForge + "1.20.1-47.2.0/win_args.txt");
  EXPECT_EQ(got[2].Core, "forge");
  EXPECT_EQ(got[2].MC, "1.20.1");
  EXPECT_EQ(got[2].Build, "47.2.0");
  EXPECT_EQ(got[2].rank, 50);
}

// Ranks stop falling at 46: seven builds give 50, 49, 48, 47, 46, 46, 46. With no version fields
// in the file, the build comes from the folder name and MC stays empty.
TEST(ScanArgsTargets, NeoForgeBuildFromTheFolderAndRanksDownToFortySix) {
  TempDir dir;
  for (const char* b : {"20.4.1", "20.4.2", "20.4.3", "20.4.4", "20.4.5", "20.4.6", "20.4.7"}) {
    dir.Write(std::string(kNeo) + b + "/win_args.txt", "nothing here");
  }
  auto got = scanArgsTargets(dir.path().string());
  ASSERT_EQ(got.size(), 7u);
  std::vector<int64_t> ranks;
  for (const auto& c : got) ranks.push_back(c.rank);
  EXPECT_EQ(ranks, (std::vector<int64_t>{50, 49, 48, 47, 46, 46, 46}));
  EXPECT_EQ(got[0].Build, "20.4.7");
  EXPECT_EQ(got[0].MC, "");
}

// The @REM, :: and # lines are skipped. Both spellings of %~dp0 and server.jar collapse into one
// lowercase target in the set. A jar in a subfolder is not named, and backslashes in the
// argument-file path become slashes.
TEST(ScanScripts, WindowsScriptNamesJarsArgumentFilesAndHeaps) {
  TempDir dir;
  dir.Write(
      "start.bat",
      "@echo off\r\n"
      "@REM java -Xmx8G -jar old.jar\r\n"
      ":: -Xmx8G\r\n"
      "# -Xmx8G\r\n"
      "java -Xmx4G -jar \"%~dp0Server.jar\" nogui\r\n"
      "java -Xmx2G -jar %~dp0\\server.jar\r\n"
      "java -jar mods/sub.jar\r\n"
      "java -Xmx3G @libraries\\net\\minecraftforge\\forge\\1.20.1-47.2.0\\win_args.txt %*\r\n");
  scriptHints h = scanScripts(dir.path().string());
  EXPECT_EQ(h.named, (std::set<std::string>{
                         "jar:server.jar",
                         "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt"}));
  // Target lookup ignores case. When one target has several heaps, the first line's heap wins: 4G
  // over the later 2G.
  EXPECT_EQ(h.xmxFor("jar:SERVER.jar"), 4096);  // the first line with a heap
  EXPECT_EQ(h.xmxFor("args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt"), 3072);
  // default_heap is the first heap seen, and it answers for any target not named in a script.
  EXPECT_EQ(h.default_heap, 4096);
  EXPECT_EQ(h.xmxFor("jar:other.jar"), 4096);
  // Heap and -jar options alone leave other_options false. In the next test, -XX:+UseG1GC sets it.
  EXPECT_FALSE(h.other_options);
}

// The shell script names unix_args.txt, but the target recorded is the win_args.txt in the same
// folder.
TEST(ScanScripts, ShellUnixArgumentFileNamesTheWindowsTarget) {
  TempDir dir;
  dir.Write("run.sh",
            "#!/bin/sh\njava -XX:+UseG1GC @libraries/net/neoforged/neoforge/20.4.80/unix_args.txt "
            "\"$@\"\n");
  scriptHints h = scanScripts(dir.path().string());
  EXPECT_EQ(h.named,
            (std::set<std::string>{"args:libraries/net/neoforged/neoforge/20.4.80/win_args.txt"}));
  EXPECT_TRUE(h.other_options);
  EXPECT_EQ(h.default_heap, 0);
}

// Both scripts written by writeRunBat are skipped, so they name nothing and give no heap.
TEST(ScanScripts, OwnScriptsCountAsUnread) {
  TempDir dir;
  Settings s{.Name = "mine",
             .JavaPath = "/usr/bin/java",
             .XmxMB = 4096,
             .XmsMB = 1024,
             .LaunchTarget = "jar:server.jar"};
  ASSERT_TRUE(writeRunBat(s, dir.path()).ok());  // run.bat and run.sh
  EXPECT_TRUE(IsOurRunBat(dir.Read("run.bat")));
  EXPECT_TRUE(IsOurRunSh(dir.Read("run.sh")));
  EXPECT_TRUE(scanScripts(dir.path().string()).named.empty());
  EXPECT_EQ(scanScripts(dir.path().string()).default_heap, 0);

  // A shell script beside the own run.bat gives the hints.
  dir.Write("start.sh", "java -Xmx6G -jar paper.jar\n");
  scriptHints h = scanScripts(dir.path().string());
  EXPECT_EQ(h.named, (std::set<std::string>{"jar:paper.jar"}));
  EXPECT_EQ(h.default_heap, 6144);
}

// Reading a Windows script, even one without java, means the shell scripts are not consulted.
TEST(ScanScripts, AReadWindowsScriptHidesShellScripts) {
  TempDir dir;
  dir.Write("start.cmd", "echo hello\r\n");
  dir.Write("start.sh", "java -Xmx6G -jar paper.jar\n");
  scriptHints h = scanScripts(dir.path().string());
  EXPECT_TRUE(h.named.empty());
  EXPECT_EQ(h.default_heap, 0);
}

// The thirty names sort before z.bat, so z.bat would be the thirty-first script. Its jar never
// appearing shows the cap.
TEST(ScanScripts, OnlyThirtyScriptsAreTried) {
  TempDir dir;
  for (int i = 0; i < 30; ++i) dir.Write("s" + std::to_string(100 + i) + ".bat", "echo\r\n");
  dir.Write("z.bat", "java -jar late.jar\r\n");
  EXPECT_TRUE(scanScripts(dir.path().string()).named.empty());
}

// "rem" counts only as a whole word, in any case and followed by a space, a tab or nothing. An
// optional leading @ is allowed before every form. ":label" and "remark" are ordinary lines.
TEST(IsScriptComment, Table) {
  for (const char* line : {"::x", "#x", "rem", "REM x", "@Rem\tx", "@::x", "@#"}) {
    EXPECT_TRUE(isScriptComment(line)) << line;
  }
  for (const char* line : {"remark", "echo", "@echo off", "", ":label"}) {
    EXPECT_FALSE(isScriptComment(line)) << line;
  }
}

// The flag and unit ignore case, and the last heap of at least 1 GiB wins: 256M counts as nothing.
// K divides by 1024. Anything above 1024G, a number that overflows, or a missing unit gives 0.
TEST(XmxOf, Table) {
  struct Case {
    std::string text;
    int64_t mb;
  };
  for (const auto& c : std::vector<Case>{{"-Xmx4G", 4096},
                                         {"-xmx4096m", 4096},
                                         {"-Xmx256M", 0},
                                         {"-Xmx2G -Xmx3G", 3072},
                                         {"-Xmx3G -Xmx256M", 3072},
                                         {"-Xmx1048576K", 1024},
                                         {"-Xmx1025G", 0},
                                         {"-Xmx1024G", 1048576},
                                         {"-Xmx4", 0},
                                         {"-Xmx9999999999G", 0},
                                         {"", 0}}) {
    EXPECT_EQ(xmxOf(c.text), c.mb) << c.text;
  }
}

// The byte-order mark and # comments, whole-line or trailing, are dropped. Heap options are taken
// out of args: the heap is 6G from its line, and -Xms is not carried. A value with a quoted space
// is counted in spaced rather than kept. A missing file gives no args.
TEST(ReadUserJVMArgs, CarriesWhatItCan) {
  TempDir dir;
  dir.Write("user_jvm_args.txt",
            "\xEF\xBB\xBF# comment -Xmx1G\n"
            "-Xmx6G -Xms2G -XX:+UseG1GC # trailing comment\r\n"
            "-Dname=\"a b\" -Dplain=1\n"
            "-Xmx100M\n");
  UserJVMArgs u = readUserJVMArgs((dir / "user_jvm_args.txt").string());
  EXPECT_EQ(u.heap, 6144);
  EXPECT_EQ(u.args, (std::vector<std::string>{"-XX:+UseG1GC", "-Dplain=1"}));
  EXPECT_EQ(u.spaced, 1);
  EXPECT_EQ(readUserJVMArgs((dir / "missing").string()).args.size(), 0u);
}

// After 100 arguments further ones are dropped, but a spaced value past the cap is still counted.
TEST(ReadUserJVMArgs, KeepsAtMostOneHundred) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 120; ++i) text += "-Da" + std::to_string(i) + "=1\n";
  text += "-D\"x y\"\n";
  dir.Write("user_jvm_args.txt", text);
  UserJVMArgs u = readUserJVMArgs((dir / "user_jvm_args.txt").string());
  ASSERT_EQ(u.args.size(), 100u);
  EXPECT_EQ(u.args.back(), "-Da99=1");
  EXPECT_EQ(u.spaced, 1);
}

// Tokens split on spaces, tabs and carriage returns, and both quote kinds group text and are
// removed. Inside double quotes a backslash escapes only a quote or another backslash, so "e\f"
// keeps its backslash. A # starts a comment only at a token's start. An unclosed quote runs to the
// end, and unquoted backslashes stay as written.
TEST(ArgfileTokens, Table) {
  struct Case {
    std::string line;
    std::vector<std::string> tokens;
  };
  for (const auto& c : std::vector<Case>{
           {"a b\tc\r\r", {"a", "b", "c"}},
           {"-Dx=\"a b\" 'c d'e", {"-Dx=a b", "c de"}},
           {R"("a\"b" "c\\d" "e\f")", {"a\"b", "c\\d", "e\\f"}},
           {"x#y # z", {"x#y"}},
           {"# all comment", {}},
           {"\"\" ''", {"", ""}},
           {"\"unterminated value", {"unterminated value"}},
           {"C:\\path\\x", {"C:\\path\\x"}},
           {"", {}},
       }) {
    EXPECT_EQ(argfileTokens(c.line), c.tokens) << c.line;
  }
}

// Recognition needs CRLF line ends, so the same text with bare LF is not taken for the program's
// own script.
TEST(IsOurRunBat, NeedsTheCarriageReturn) {
  EXPECT_TRUE(IsOurRunBat("title x - Varnstead\r\ncd /d \"%~dp0\""));
  EXPECT_FALSE(IsOurRunBat("title x - Tarnhold\ncd /d \"%~dp0\"\n"));
}

}  // namespace
}  // namespace th::inst
