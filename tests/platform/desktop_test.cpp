/*
 * Tests the desktop helpers by passing a script of the test's own as the opener. RecorderScript
 * writes a shell script that prints each argument on its own line into a file and moves the file
 * into place only when complete, so WaitForFile reads whole contents. The tests show three things:
 * OpenURL starts the opener without waiting and without a shell; OpenFolder waits for the exit
 * code unless the opener is still running after a timeout; and the startup error dialog gets fixed
 * arguments.
 */
#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::platform {
namespace {

using testsupport::ScopedTempDir;

// Writes a program that records its arguments, one per line, into `out`.
std::string RecorderScript(const ScopedTempDir& dir, const std::string& out) {
  std::string path = (dir.path() / "recorder").string();
  // Writing to out.part and then renaming means out appears only with all its lines.
  EXPECT_TRUE(util::WriteFile(path,
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                  out + ".part\nmv " + out + ".part " + out + "\n",
                              0755));
  return path;
}

// Waits until `path` exists (the recorder is not awaited by OpenURL).
std::string WaitForFile(const std::string& path) {
  // Polls every 10 ms for up to 500 tries, about five seconds. Returns an empty string if the file
  // never appears or cannot be read.
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto text = util::ReadFile(path);
  return text ? *text : "";
}

TEST(Desktop, OpenURLPassesTheURLAsOneArgumentWithoutAShell) {
  ScopedTempDir dir;
  std::string out = (dir.path() / "args.txt").string();
  // The URL holds shell metacharacters; if a shell ran it, the command substitution would create
  // the file checked below.
  std::string url = "http://127.0.0.1:1/?token=ab&x=$(touch hacked);'q'";
  ASSERT_TRUE(OpenURL(url, RecorderScript(dir, out)));
  EXPECT_EQ(WaitForFile(out), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hacked"));
}

TEST(Desktop, OpenURLReportsAMissingOpener) {
  ScopedTempDir dir;
  Status s = OpenURL("http://127.0.0.1/", (dir.path() / "no-such-opener").string());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("无法启动"), std::string::npos);
}

TEST(Desktop, OpenFolderWaitsForTheOpenersVerdict) {
  ScopedTempDir dir;
  std::string out = (dir.path() / "args.txt").string();
  ASSERT_TRUE(OpenFolder("/srv/my server", RecorderScript(dir, out)));
  EXPECT_EQ(WaitForFile(out), "/srv/my server\n");

  const std::string failing = (dir.path() / "failing").string();
  ASSERT_TRUE(util::WriteFile(failing, "#!/bin/sh\nexit 3\n", 0755));
  Status s = OpenFolder("/srv", failing);
  ASSERT_FALSE(s);
  // A non-zero exit becomes an error naming the opener and its exit code 3.
  EXPECT_EQ(s.error().message(), "系统没能打开它（" + failing + " 退出码 3）");
}

TEST(Desktop, OpenFolderTakesAnOpenerThatStaysForOpened) {
  ScopedTempDir dir;
  // The opener stays while `hold` exists: removed by the test, or with the folder when
  // the test ends, so that it never outlives the test.
  const std::string hold = (dir.path() / "hold").string();
  const std::string staying = (dir.path() / "staying").string();
  ASSERT_TRUE(util::WriteFile(hold, ""));
  ASSERT_TRUE(util::WriteFile(
      staying, "#!/bin/sh\nwhile [ -e " + hold + " ]; do sleep 0.05; done\nexit 1\n", 0755));
  // The opener would exit 1 only after hold is removed, but the 50 ms wait ends first, so an
  // opener still running counts as success.
  EXPECT_TRUE(OpenFolder("/srv", staying, std::chrono::milliseconds(50)));
  std::filesystem::remove(hold);
}

TEST(Desktop, ErrorBoxShowsTheMessageAsWritten) {
  std::string message = "it's \"bad\" 100% \\ <b>&\nline two";
  auto argv = ErrorBoxArgv("zenity", message);
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "zenity");
  EXPECT_EQ(argv[1], "--error");
  EXPECT_EQ(argv[2], "--no-markup");
  // Index 3 is not checked here. The backslash comes back doubled, while quotes, percent, angle
  // brackets and the newline are kept.
  EXPECT_EQ(argv[4], "--text=Tarnhold 启动失败：\nit's \"bad\" 100% \\\\ <b>&\nline two");
}

TEST(Desktop, StartupErrorRunsTheDialogAndWaitsWhenADisplayIsPresent) {
  ScopedTempDir dir;
  std::string out = (dir.path() / "args.txt").string();
  const char* old = std::getenv("DISPLAY");
  std::string saved = old != nullptr ? old : "";
  ::setenv("DISPLAY", ":99", 1);
  // DISPLAY is set so the dialog is attempted, then restored to the saved value or removed if it
  // was unset.
  ShowStartupError("端口 <x>", RecorderScript(dir, out));
  if (old != nullptr) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  // Waited for: the file is there as soon as the call returns.
  auto text = util::ReadFile(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "--error\n--no-markup\n--title=Tarnhold\n--text=Tarnhold 启动失败：\n端口 <x>\n");
}

}  // namespace
}  // namespace th::platform
