// The four troubleshooting reads through a catalog-made registry: console tail, log
// files, crash files and the diagnosis, on real server folders; and a real fake game
// server whose console the diagnosis reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog_fixture.h"
#include "modinfo/jar_writer.h"
#include "procutil/console.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CatalogTest;
using testing::kAssistant;
using testing::kLAN;

// Works on a forge server "alpha" made in SetUp. Put writes files inside its folder, Console
// appends lines to its console, and Call and Fail run an op and return either its value or its
// code and message.
class TroubleshootOps : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    alpha_ = Server("alpha", {{"core", "forge"}});
  }
  // Creates the parent folders first, so nested paths such as crash-reports/name work.
  void Put(const std::string& rel, std::string_view bytes) {
    fs::create_directories((alpha_ / rel).parent_path());
    ASSERT_TRUE(util::WriteFile(alpha_ / rel, bytes));
  }
  // Needs the registered instance, so tests call it after Build.
  void Console(const std::vector<std::string>& lines) {
    for (const auto& l : lines) Inst("alpha")->Console->Append(l);
  }
  OrderedJson Call(std::string_view op, const OrderedJson& args, const Caller& c = testing::kUI) {
    return Value(op, util::Dump(args), c);
  }
  // Returns {0, ""} when the op succeeds by mistake, so a pair comparison fails visibly instead of
  // reading a null error.
  std::pair<int, std::string> Fail(std::string_view op, const OrderedJson& args) {
    DoResult r = Do(op, util::Dump(args));
    EXPECT_FALSE(r.ok()) << op << " " << util::Dump(args);
    if (r.ok()) return {0, ""};
    return {CodeOf(*r.err), r.err->message()};
  }
  fs::path alpha_;
};

TEST_F(TroubleshootOps, RegisteredAsPlainReads) {
  Build();
  // Each read must be level R, not local-only, logged, and must require only inst.
  for (const char* name :
       {"instance.console.tail", "instance.logs.read", "instance.crashes", "instance.diag"}) {
    SCOPED_TRACE(name);
    auto op = reg_->Op(name);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Level, Level::R);
    EXPECT_FALSE(op->LocalOnly);
    EXPECT_FALSE(op->NoLog);
    EXPECT_EQ(op->Params->Required, std::vector<std::string>{"inst"});
  }
  // AI and LAN callers run them at once.
  Console({"x"});
  // total counts every console line, which is the single "x" here.
  EXPECT_EQ(Call("instance.console.tail", {{"inst", "alpha"}}, kAssistant)["total"], 1);
  EXPECT_EQ(Call("instance.console.tail", {{"inst", "alpha"}}, kLAN)["total"], 1);
  EXPECT_EQ(Fail("instance.diag", {{"inst", "nobody"}}).first, 404);
  // Bad arguments give 400: level "info" is refused, 3001 lines is over the limit, and "other" is
  // not a known log file.
  EXPECT_EQ(Fail("instance.console.tail", {{"inst", "alpha"}, {"level", "info"}}).first, 400);
  EXPECT_EQ(Fail("instance.console.tail", {{"inst", "alpha"}, {"lines", 3001}}).first, 400);
  EXPECT_EQ(Fail("instance.logs.read", {{"inst", "alpha"}, {"file", "other"}}).first, 400);
}

TEST_F(TroubleshootOps, ConsoleTailFilters) {
  Build();
  std::vector<std::string> lines = {"[12:00:00] [Server thread/INFO]: before",
                                    "[Tarnhold] 启动: java -jar server.jar",
                                    "[12:00:01] [Server thread/INFO]: Starting Minecraft server",
                                    "[12:00:02] [Server thread/WARN]: Can't keep up!",
                                    "[12:00:03] [Server thread/ERROR]: Boom",
                                    "\tat com.example.A.b(A.java:1)"};
  Console(lines);
  // matched is the count before the lines limit applies. truncated is expected exactly when fewer
  // lines come back than matched.
  struct Case {
    std::string name;
    OrderedJson args;
    std::vector<std::string> want;
    size_t matched;
  } cases[] = {
      {"everything", {}, lines, 6},
      {"since start", {{"since", "start"}}, {lines.begin() + 1, lines.end()}, 5},
      {"warn keeps stack lines", {{"level", "warn"}}, {lines[3], lines[4], lines[5]}, 3},
      {"error drops WARN", {{"level", "error"}}, {lines[4], lines[5]}, 2},
      {"keyword in any case", {{"q", "  KEEP up "}}, {lines[3]}, 1},
      {"last lines", {{"lines", 2}}, {lines[4], lines[5]}, 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.args["inst"] = "alpha";
    OrderedJson got = Call("instance.console.tail", c.args);
    // The console keeps its lines while the server is stopped. total stays 6 whatever the filter.
    EXPECT_EQ(got["status"], "stopped");
    EXPECT_EQ(got["total"], 6);
    EXPECT_EQ(got["matched"], c.matched);
    EXPECT_EQ(got["lines"].get<std::vector<std::string>>(), c.want);
    EXPECT_EQ(got["truncated"], c.want.size() < c.matched);
  }
}

TEST_F(TroubleshootOps, ConsoleTailDefaultsToTheLastHundred) {
  Build();
  std::vector<std::string> lines;
  for (int i = 0; i < 250; ++i) lines.push_back("match " + std::to_string(i));
  Console(lines);
  OrderedJson got =
      Call("instance.console.tail", {{"inst", "alpha"}, {"q", "match"}, {"since", "start"}});
  // With no lines argument, 250 matches give the last 100. They start at "match 150" (250 − 100),
  // and truncated is set.
  EXPECT_EQ(got["matched"], 250);
  EXPECT_EQ(got["lines"].size(), 100u);
  EXPECT_EQ(got["lines"][0], "match 150");
  EXPECT_EQ(got["truncated"], true);
  // A filter with no matches yields an empty array.
  EXPECT_EQ(
      util::Dump(Call("instance.console.tail", {{"inst", "alpha"}, {"q", "nothing"}})["lines"]),
      "[]");
}

TEST_F(TroubleshootOps, LogsReadTailAndSearch) {
  Build();
  // A missing latest.log is a 404 whose message says the server may never have started.
  EXPECT_EQ(Fail("instance.logs.read", {{"inst", "alpha"}, {"file", "latest"}}),
            (std::pair<int, std::string>{404, "还没有 logs/latest.log（服务器可能还没启动过）"}));
  // A GBK log with CRLF ends: "第N行 信息" and one line "出现错误 ERROR".
  std::string log;
  for (int i = 1; i <= 5; ++i)
    log += "\xB5\xDA" + std::to_string(i) + "\xD0\xD0 \xD0\xC5\xCF\xA2\r\n";
  log += "\xB3\xF6\xCF\xD6\xB4\xED\xCE\xF3 ERROR\r\n";
  for (int i = 7; i <= 8; ++i)
    log += "\xB5\xDA" + std::to_string(i) + "\xD0\xD0 \xD0\xC5\xCF\xA2\r\n";
  Put("logs/latest.log", log);

  OrderedJson found = Call("instance.logs.read", {{"inst", "alpha"}, {"q", " 错误 "}});
  EXPECT_EQ(found["file"], "logs/latest.log");
  // size is the raw byte count of the file, and scannedAll shows the whole file was searched.
  EXPECT_EQ(found["size"], log.size());
  EXPECT_EQ(found["modified"].get<std::string>().size(), 19u);
  EXPECT_EQ(found["q"], "错误");
  EXPECT_EQ(found["scannedAll"], true);
  EXPECT_EQ(
      util::Dump(found["matches"]),
      R"([{"line":6,"text":"出现错误 ERROR","before":["第4行 信息","第5行 信息"],"after":["第7行 信息","第8行 信息"]}])");
  EXPECT_FALSE(found.contains("lines"));

  // Without q, the read returns the last lines instead of matches.
  OrderedJson tail = Call("instance.logs.read", {{"inst", "alpha"}, {"lines", 2}});
  EXPECT_EQ(util::Dump(tail["lines"]), R"(["第7行 信息","第8行 信息"])");
  EXPECT_FALSE(tail.contains("matches"));

  // The BOM is stripped, and LF line ends work as well. The file name "debug" maps to
  // logs/debug.log.
  Put("logs/debug.log",
      "\xEF\xBB\xBF"
      "debug one\ndebug two\n");
  EXPECT_EQ(util::Dump(Call("instance.logs.read", {{"inst", "alpha"}, {"file", "debug"}})["lines"]),
            R"(["debug one","debug two"])");
}

TEST_F(TroubleshootOps, LogsAndCrashesDoNotFollowLinksOutOfTheFolder) {
  Build();
  fs::path outside = dir_.path() / "private.txt";
  ASSERT_TRUE(util::WriteFile(outside, "secret\n"));
  fs::create_directories(alpha_ / "logs");
  // A latest.log that links out of the server folder reads as missing, both for a tail and for a
  // search.
  fs::create_symlink(outside, alpha_ / "logs" / "latest.log");
  EXPECT_EQ(Fail("instance.logs.read", {{"inst", "alpha"}}).first, 404);
  EXPECT_EQ(Fail("instance.logs.read", {{"inst", "alpha"}, {"q", "secret"}}).first, 404);

  fs::create_directories(alpha_ / "crash-reports");
  // Crash reads refuse the link the same way, with no content in the message, and the link is left
  // out of the list.
  fs::create_symlink(outside, alpha_ / "crash-reports" / "crash-x.txt");
  auto [code, msg] =
      Fail("instance.crashes", {{"inst", "alpha"}, {"file", "crash-x.txt"}, {"full", true}});
  EXPECT_EQ(code, 404);
  EXPECT_EQ(msg.find("secret"), std::string::npos);
  EXPECT_EQ(util::Dump(Call("instance.crashes", {{"inst", "alpha"}})), R"({"reports":[]})");

  // A logs folder that is itself a link out of the server folder.
  fs::remove_all(alpha_ / "logs");
  fs::create_directories(dir_.path() / "elsewhere");
  ASSERT_TRUE(util::WriteFile(dir_.path() / "elsewhere" / "latest.log", "secret\n"));
  // Here the link is the logs folder itself, so the check has to cover the folder path, not just
  // the file.
  fs::create_directory_symlink(dir_.path() / "elsewhere", alpha_ / "logs");
  EXPECT_EQ(Fail("instance.logs.read", {{"inst", "alpha"}}).first, 404);
}

TEST_F(TroubleshootOps, CrashesListAndRead) {
  Build();
  // Times are set relative to now, so the order depends only on last_write_time.
  const auto now = fs::file_time_type::clock::now();
  // 22 reports a minute apart, newest last; a JVM log older than all.
  for (int i = 0; i < 22; ++i) {
    // Report i is 30 − i minutes old, which makes i = 21 the newest.
    std::string name = fmt::format("crash-2026-10-28_13.{:02}.00-server.txt", i);
    Put("crash-reports/" + name, "x");
    fs::last_write_time(alpha_ / "crash-reports" / name, now - std::chrono::minutes(30 - i));
  }
  Put("hs_err_pid1234.log", "\n# A fatal error has been detected\n#\n# SIGSEGV\n\nmore\n");
  fs::last_write_time(alpha_ / "hs_err_pid1234.log", now - 2h);
  OrderedJson list = Call("instance.crashes", {{"inst", "alpha"}});
  // The list keeps the 20 newest, newest first: index 0 is 21 and index 19 is 02. Reports 00 and
  // 01 and the JVM log, which is two hours old, drop out.
  ASSERT_EQ(list["reports"].size(), 20u);
  EXPECT_EQ(list["reports"][0]["name"], "crash-2026-10-28_13.21.00-server.txt");
  EXPECT_EQ(list["reports"][19]["name"], "crash-2026-10-28_13.02.00-server.txt");
  EXPECT_EQ(list["reports"][0]["thisStart"], false);  // never started

  // A 20000-byte report read whole: its first 16000 bytes and the note.
  std::string report;
  while (report.size() < 20000) report += "报告内容 line\n";
  // The repeated text is cut to exactly 20000 bytes, which may split a character at the end.
  report.resize(20000);
  Put("crash-reports/crash-big.txt", report);
  OrderedJson full =
      Call("instance.crashes", {{"inst", "alpha"}, {"file", "crash-big.txt"}, {"full", true}});
  EXPECT_EQ(full["name"], "crash-big.txt");
  EXPECT_EQ(full["kind"], "crash");
  EXPECT_EQ(full["size"], 20000);
  std::string content = full["content"];
  const std::string note = "\n……（后面还有，没有给出）";
  ASSERT_TRUE(content.ends_with(note));
  std::string head = content.substr(0, content.size() - note.size());
  // The head is at most 16000 bytes and can be up to 3 shorter, because a multi-byte UTF-8
  // character is never cut in half. The note replaces everything after the head.
  EXPECT_LE(head.size(), 16000u);
  EXPECT_GE(head.size(), 15997u);
  EXPECT_EQ(head, report.substr(0, head.size()));  // whole characters only
  // A full read gives content without a summary, while a plain read below gives a summary.
  EXPECT_FALSE(full.contains("summary"));

  // The name is trimmed, and directory parts are dropped. The JVM log at the server root is found
  // although the name says logs/.
  OrderedJson jvm =
      Call("instance.crashes", {{"inst", "alpha"}, {"file", " logs/hs_err_pid1234.log"}});
  EXPECT_EQ(jvm["kind"], "jvm");
  // The summary is the run of # lines after the leading empty line, up to the next blank line.
  EXPECT_EQ(jvm["summary"], "# A fatal error has been detected\n#\n# SIGSEGV");
  OrderedJson crash =
      Call("instance.crashes", {{"inst", "alpha"}, {"file", "some/dir/crash-big.txt"}});
  EXPECT_TRUE(crash["summary"].get<std::string>().starts_with("报告内容 line"));

  // ../server.properties is 400 because its name matches neither crash-*.txt nor hs_err_pid*.log.
  EXPECT_EQ(Fail("instance.crashes", {{"inst", "alpha"}, {"file", "../server.properties"}}),
            (std::pair<int, std::string>{
                400, "只能读 crash-reports 里的 crash-*.txt 和 hs_err_pid*.log"}));
  // A valid name that is missing gives 404, and the message starts with the name.
  auto [code, msg] = Fail("instance.crashes", {{"inst", "alpha"}, {"file", "crash-gone.txt"}});
  EXPECT_EQ(code, 404);
  EXPECT_TRUE(msg.starts_with("读不到 crash-gone.txt：")) << msg;
}

// Both servers get the same create jar. Only the forge finding lists the jar, because paper is not
// passed its mods.
TEST_F(TroubleshootOps, DiagPassesModsOnlyOnModServers) {
  // The same mixin failure on a Forge server and on a Paper server with a mods folder.
  const std::string failure =
      "[12:00:01] [main/ERROR] [mixin/]: Mixin [create.MixinX] from phase [DEFAULT] in config "
      "[create.mixins.json] FAILED during APPLY";
  for (const char* server : {"alpha", "pap"}) {
    fs::path dir = std::string(server) == "pap" ? Server("pap", {{"core", "paper"}}) : alpha_;
    fs::create_directories(dir / "mods");
    modinfo::testing::WriteJar(
        dir / "mods" / "create-0.5.jar",
        {{"META-INF/mods.toml",
          "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\n[[mods]]\nmodId=\"create\"\n"
          "version=\"0.5\"\n"},
         {"create.mixins.json", "{}"}});
  }
  Build();
  for (const char* server : {"alpha", "pap"}) Inst(server)->Console->Append(failure);

  OrderedJson forge = Call("instance.diag", {{"inst", "alpha"}});
  EXPECT_EQ(forge["status"], "stopped");
  // With no run, crashed is false and the exit line is empty. lines counts the one console line.
  EXPECT_EQ(forge["crashed"], false);
  EXPECT_EQ(forge["exit"], "");
  EXPECT_EQ(forge["lines"], 1);
  ASSERT_EQ(forge["findings"].size(), 1u);
  EXPECT_EQ(forge["findings"][0]["rule"], "mixin");
  EXPECT_EQ(util::Dump(forge["findings"][0]["files"]), R"(["create-0.5.jar"])");

  OrderedJson paper = Call("instance.diag", {{"inst", "pap"}});
  ASSERT_EQ(paper["findings"].size(), 1u);
  EXPECT_FALSE(paper["findings"][0].contains("files"));
}

// The acceptance road: a real server process that refuses to run without the EULA.
TEST_F(TroubleshootOps, RealServerThatRefusesTheEULA) {
  // fakeserver.properties makes the process print the script and exit with code 1.
  fs::path dir = FakeServer("eula");
  ASSERT_TRUE(util::WriteFile(
      dir / "script.txt",
      "[12:00:00] [main/INFO]: Loading properties\n"
      "[12:00:00] [main/WARN]: Failed to load eula.txt\n"
      "[12:00:00] [main/INFO]: You need to agree to the EULA in order to run the server. "
      "Go to eula.txt for more info.\n"));
  ASSERT_TRUE(
      util::WriteFile(dir / "fakeserver.properties",
                      "printFile=" + (dir / "script.txt").string() + "\nprintExitCode=1\n"));
  Build();
  EXPECT_EQ(Value("instance.start", R"({"inst":"eula"})"), "ok");
  // Waiting for the exit line and then for the stopped state means the diagnosis sees the whole
  // console.
  ASSERT_TRUE(WaitLine("eula", "[Tarnhold] 服务器进程已退出（"));
  ASSERT_TRUE(WaitState("eula", "stopped"));

  OrderedJson got = Call("instance.diag", {{"inst", "eula"}});
  ASSERT_GE(got["findings"].size(), 1u);
  // The eula rule comes first, the exit counts as a crash, and the first fix names the EULA page.
  EXPECT_EQ(got["findings"][0]["rule"], "eula");
  EXPECT_EQ(got["crashed"], true);
  EXPECT_TRUE(got["exit"].get<std::string>().starts_with("[Tarnhold] 服务器进程已退出（"))
      << got["exit"];
  EXPECT_NE(got["findings"][0]["fixes"][0].get<std::string>().find("https://aka.ms/MinecraftEULA"),
            std::string::npos);
  EXPECT_EQ(util::ReadFile(dir / "eula.txt").value(),
            "eula=true\n");  // only explained, never written

  OrderedJson tail =
      Call("instance.console.tail", {{"inst", "eula"}, {"since", "start"}, {"level", "warn"}});
  // Combining "since start" with "warn" leaves only the WARN line of this run.
  EXPECT_EQ(util::Dump(tail["lines"]), R"(["[12:00:00] [main/WARN]: Failed to load eula.txt"])");
}

}  // namespace
}  // namespace th::ops::catalog
