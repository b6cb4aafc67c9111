// Console condensing, crash-report and JVM fatal-error summaries, and line levels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diag.h"

namespace th::diag {
namespace {

using Lines = std::vector<std::string>;

// Three WARN lines that differ only in their time stamp, plus one plain INFO line.
constexpr char kInfo[] = "[12:00:00] [Server thread/INFO]: Preparing spawn area";
constexpr char kWarnA[] = "[12:00:01] [Server thread/WARN]: Can't keep up!";
constexpr char kWarnB[] = "[12:00:02] [Server thread/WARN]: Can't keep up!";
constexpr char kWarnC[] = "[12:00:03] [Server thread/WARN]: Can't keep up!";

// Builds n tab-indented stack frames with distinct names.
Lines Stack(int n) {
  Lines out;
  for (int i = 0; i < n; ++i)
    out.push_back("\tat com.example.Frame" + std::to_string(i) + ".run(Frame.java:1)");
  return out;
}

Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The second argument is the tail. Plain and INFO lines collapse into one note per run, and the
// [Tarnhold] line is kept. Repeats join with a ×N mark only when they are next to each other. An
// ERROR line followed by an exception keeps 15 stack frames. A tail of 25 covers the 25 frames
// cut, so all 42 lines remain.
TEST(Condense, Cases) {
  Lines exception40 = Cat({{"[12:00:00] [Server thread/ERROR]: Encountered an unexpected exception",
                            "java.lang.NullPointerException: boom"},
                           Stack(40)});
  // The 2 head lines, 15 frames, and a note for the other 25.
  Lines kept15 = Cat({{exception40[0], exception40[1]}, Stack(15), {"……（省略 25 行）"}});
  // 20 frames, then a cause with 3. Only the first stack passes 15, so 5 are noted and "Caused by"
  // starts a new count.
  Lines caused = Cat({{"java.lang.RuntimeException: outer"},
                      Stack(20),
                      {"Caused by: java.io.IOException: inner"},
                      Stack(3),
                      {"\t... 20 more"}});

  struct Case {
    std::string name;
    Lines in;
    int tail;
    Lines want;
  } cases[] = {
      {"empty", {}, 120, {}},
      {"plain lines become notes, one per run",
       {kInfo, kInfo, "[Tarnhold] 启动: java", kInfo, "x"},
       0,
       {"……（省略 2 行）", "[Tarnhold] 启动: java", "……（省略 2 行）"}},
      {"repeats differing only in time stamps",
       {kWarnA, kWarnB, kWarnC},
       0,
       {std::string(kWarnA) + "  ×3"}},
      {"a repeat never spans a note",
       {kWarnA, kInfo, kWarnB},
       0,
       {kWarnA, "……（省略 1 行）", kWarnB}},
      {"repeat mark before a note",
       {kWarnA, kWarnB, kInfo},
       0,
       {std::string(kWarnA) + "  ×2", "……（省略 1 行）"}},
      {"an ERROR line without an exception takes no stack",
       Cat({{"[12:00:00] [Server thread/ERROR]: Something went wrong badly"}, Stack(2)}),
       0,
       {"[12:00:00] [Server thread/ERROR]: Something went wrong badly", "……（省略 2 行）"}},
      {"15 of 40 stack lines", exception40, 0, kept15},
      {"the tail covers what the stack limit dropped", exception40, 25, exception40},
      {"a tail count above the length keeps everything", {kInfo, "x"}, 5, {kInfo, "x"}},
      {"caused-by starts a new count", caused, 0,
       Cat({{caused[0]},
            Stack(15),
            {"……（省略 5 行）", "Caused by: java.io.IOException: inner"},
            Stack(3),
            {"\t... 20 more"}})},
      {"paper head",
       {"[12:00:00 WARN]: [Plugin] slow", "[12:00:01 WARN]: [Plugin] slow"},
       0,
       {"[12:00:00 WARN]: [Plugin] slow  ×2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Condense(c.in, c.tail), c.want);
  }
}

TEST(CrashSummary, HeadAndKeyLines) {
  // The report uses CRLF, and the summary uses LF with no trailing newline.
  std::string report =
      "---- Minecraft Crash Report ----\r\n"
      "// Shall we play a game?\r\n"
      "\r\n"
      "Time: 2026-10-28 13:10:44\r\n"
      "Description: Exception in server tick loop\r\n"
      "\r\n"
      "java.lang.IllegalStateException: boom\r\n";
  for (int i = 0; i < 20; ++i) report += "\tat a.B.c" + std::to_string(i) + "(B.java:1)\r\n";
  report +=
      "\r\n\r\n"
      "A detailed walkthrough of the error, its code path and all known details is as follows:\r\n"
      "---------------------------------------------------------------------------------------\r\n"
      "\r\n"
      "-- Head --\r\n"
      "Thread: Server thread\r\n"
      "Suspected Mods: \r\n"
      "\t\tCreate (create), Version: 0.5.1\r\n"
      "\t\tFlywheel (flywheel), Version: 0.6.10\r\n"
      "\tNot tabbed twice\r\n"
      "Stacktrace:\r\n"
      "\tat x.Y.z(Y.java:1)\r\n"
      "-- System Details --\r\n"
      "\tMinecraft Version: 1.20.1\r\n"
      "\tJava Version: 17.0.8, Eclipse Adoptium\r\n"
      "\tMemory: 1024 bytes\r\n"
      "\tJVM Flags: 2 total; -Xmx4G -Xms1G\r\n"
      "\tServer Running: true\r\n";
  std::string want =
      "---- Minecraft Crash Report ----\n"
      "// Shall we play a game?\n"
      "\n"
      "Time: 2026-10-28 13:10:44\n"
      "Description: Exception in server tick loop\n"
      "\n"
      "java.lang.IllegalStateException: boom\n";
  for (int i = 0; i < 15; ++i) want += "\tat a.B.c" + std::to_string(i) + "(B.java:1)\n";
  // Everything from the walkthrough on becomes "……". What remains is the suspect block (the header
  // and the lines with two tabs) and the tabbed System Details lines. Thread, the Stacktrace
  // section and the single-tab line are dropped.
  want +=
      "\n\n"
      "……\n"
      "Suspected Mods: \n"
      "\t\tCreate (create), Version: 0.5.1\n"
      "\t\tFlywheel (flywheel), Version: 0.6.10\n"
      "\tMinecraft Version: 1.20.1\n"
      "\tJava Version: 17.0.8, Eclipse Adoptium\n"
      "\tMemory: 1024 bytes\n"
      "\tJVM Flags: 2 total; -Xmx4G -Xms1G\n"
      "\tServer Running: true";
  EXPECT_EQ(CrashSummary(report), want);
}

TEST(CrashSummary, WithoutWalkthroughTheWholeReportMinusLongStacks) {
  std::string report = "  head\nError: x\n";
  for (int i = 0; i < 17; ++i) report += "\tat a.B.c(B.java:1)\n";
  report += "tail\n";
  // With no walkthrough the whole report is kept. Leading spaces are trimmed, 17 frames are cut to
  // 15 with no note, and the trailing newline is removed.
  std::string want = "head\nError: x\n";
  for (int i = 0; i < 15; ++i) want += "\tat a.B.c(B.java:1)\n";
  want += "tail";
  EXPECT_EQ(CrashSummary(report), want);
  EXPECT_EQ(CrashSummary(""), "");
}

TEST(CrashSummary, AtMostSevenSuspectLines) {
  std::string report = "A detailed walkthrough of the error\nSuspected Mod: x\n";
  for (int i = 0; i < 9; ++i) report += "\t\tmod" + std::to_string(i) + "\n";
  // 9 suspect lines are cut to 7.
  std::string want = "……\nSuspected Mod: x";
  for (int i = 0; i < 7; ++i) want += "\n\t\tmod" + std::to_string(i);
  EXPECT_EQ(CrashSummary(report), want);
}

TEST(HsErrSummary, FirstRunOfHashLinesAtMostForty) {
  std::string log = "\n";
  for (int i = 0; i < 60; ++i) log += "# line " + std::to_string(i) + "\r\n";
  log += "\nSUMMARY\n# later\n";
  std::string want;
  // Only the first run of "#" lines is kept: 40 of 60, with CR removed and the leading blank line
  // skipped. "# later" comes after a gap and is ignored. Without any "#" line the result is empty.
  for (int i = 0; i < 40; ++i) want += (i ? "\n" : "") + std::string("# line ") + std::to_string(i);
  EXPECT_EQ(HsErrSummary(log), want);
  EXPECT_EQ(HsErrSummary("#\n# A fatal error\n#\nmore\n# again"), "#\n# A fatal error\n#");
  EXPECT_EQ(HsErrSummary("no hash here\nat all"), "");
}

TEST(LineLevel, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"[12:00:00] [Server thread/INFO]: Done", ""},
      {"[12:00:00] [Server thread/WARN]: slow", "warn"},
      {"[12:00:00] [Server thread/ERROR] [forge/]: bad", "error"},
      {"[12:00:00] [main/FATAL]: worse", "error"},
      {"[12:00:00 WARN]: [Plugin] x", "warn"},
      {"[12:00:00 ERROR]: x", "error"},
      {"\tat com.example.A.b(A.java:1)", "error"},
      {"    at x.Y.z(Y.java:3)", "error"},
      {"\t... 12 more", "error"},
      {"Caused by: java.io.IOException: x", "error"},
      {"java.lang.NullPointerException", "error"},
      {"Exception in thread \"main\" java.lang.Error", "error"},
      {"plain text", ""},
      {"at the start without indent", ""},
  };
  // WARN gives warn, while ERROR and FATAL give error, in both head styles. Indented frames, "...
  // N more", "Caused by", exception class lines and "Exception in thread" count as errors. INFO,
  // plain text and an unindented "at" get no level.
  for (const auto& [line, want] : cases) EXPECT_EQ(LineLevel(line), want) << line;
}

}  // namespace
}  // namespace th::diag
