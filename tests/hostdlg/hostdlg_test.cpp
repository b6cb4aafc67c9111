/*
 * Tests the folder picker against fake dialog programs, which are small shell scripts in a
 * temporary folder that record their arguments and then print, fail or wait as each test needs.
 * Picker tries the zenity program first and runs the kdialog one only when the first fails to
 * start, fails, or prints something it cannot read. A cancel (exit 1) or a missing display ends
 * the request without trying the other program. Each test checks the returned path or error, the
 * arguments each fake got, and the lines passed to the logger. SetOwner is not tied to a Picker,
 * so TearDown resets it after every test.
 */
#include "hostdlg/hostdlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/folder_dialog.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"
#include "util/text.h"

namespace th::hostdlg {
namespace {

namespace fs = std::filesystem;

// Fake dialog programs in a temporary folder. Each records its arguments, one per line,
// in "<name>.args" before doing what its body says.
class HostDlgTest : public ::testing::Test {
 protected:
  // Resetting to 0 keeps an owner set in one test from leaking into the next, where it would add
  // --modal and --attach to the expected argument lists.
  void TearDown() override { SetOwner(0); }

  // The loop's output is redirected once for the whole loop, so the .args file is created as soon
  // as the script starts, even with no arguments; Ran depends on this. Mode 0755 lets the picker
  // run the script directly through its #! line.
  std::string Fake(const std::string& name, const std::string& body) {
    std::string path = tmp_.str() + "/" + name;
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + path +
                         ".args'\n" + body + "\n";
    EXPECT_TRUE(util::WriteFile(path, script, 0755));
    return path;
  }
  // Reads back one argument per line; the split leaves an empty element after the final newline,
  // which is dropped. A missing file gives an empty list.
  std::vector<std::string> ArgsOf(const std::string& program) {
    auto text = util::ReadFile(program + ".args");
    if (!text) return {};
    auto lines = util::Split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // True once the fake has started, because creating the .args file is its first action. Used both
  // to prove a program never ran and to wait until a dialog is open.
  bool Ran(const std::string& program) { return fs::exists(program + ".args"); }

  // has_display is a lambda that captures display by value, so a test can simulate a session with
  // no display without touching the environment.
  Picker Make(const std::string& zenity, const std::string& kdialog, bool display = true) {
    return Picker(
        {.zenity = zenity, .kdialog = kdialog, .has_display = [display] { return display; }});
  }
  // Collects every logged line in log_. The lambda captures this, so it must not outlive the
  // fixture.
  LogFunc Logger() {
    return [this](std::string_view line) { log_.emplace_back(line); };
  }

  testsupport::ScopedTempDir tmp_;
  std::vector<std::string> log_;
};

// Noise on stderr must not affect the result. The printed path has a space and non-ASCII text and
// must come back unchanged. The title contains quotes, $HOME and backticks and must reach zenity
// as one literal argument, which shows that nothing expands it on the way. Success leaves the log
// empty.
TEST_F(HostDlgTest, ReturnsPathChosenInSystemDialog) {
  std::string zenity = Fake("zenity",
                            "echo 'Gtk-WARNING: no transient parent' >&2\n"
                            "printf '%s\\n' '/srv/my servers/服务器'");
  std::string kdialog = Fake("kdialog", "exit 0");
  Picker picker = Make(zenity, kdialog);
  auto got = picker.PickFolder("选择 \"存放\" 文件夹 $HOME `x`", Logger());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "/srv/my servers/服务器");
  EXPECT_EQ(ArgsOf(zenity), (std::vector<std::string>{"--file-selection", "--directory",
                                                      "--title=选择 \"存放\" 文件夹 $HOME `x`"}));
  EXPECT_FALSE(Ran(kdialog));
  EXPECT_TRUE(log_.empty());
}

// Exit status 1 counts as the user cancelling: the result is ok with an empty path, and the other
// program is not tried.
TEST_F(HostDlgTest, CancelInSystemDialogIsEmptyPathWithoutFallback) {
  std::string zenity = Fake("zenity", "exit 1");
  std::string kdialog = Fake("kdialog", "echo /should/not/run");
  Picker picker = Make(zenity, kdialog);
  auto got = picker.PickFolder("t", Logger());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(Ran(kdialog));
}

// Output that contains the control byte \001 is not accepted as a path, so the picker falls back
// and logs the text escaped as \x01. kdialog gets the title as a separate argument before
// --getexistingdirectory, unlike zenity's single --title= argument.
TEST_F(HostDlgTest, UnreadableOutputFallsBackToOtherDialog) {
  std::string zenity = Fake("zenity", "printf 'garbage \\001 out'");
  std::string kdialog = Fake("kdialog", "echo /home/u/pick");
  Picker picker = Make(zenity, kdialog);
  auto got = picker.PickFolder("标题", Logger());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "/home/u/pick");
  EXPECT_EQ(ArgsOf(kdialog),
            (std::vector<std::string>{"--title", "标题", "--getexistingdirectory"}));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "选择文件夹：系统对话框打不开（" + zenity +
                         " 返回的内容读不懂：\"garbage \\x01 out\"），改用 kdialog");
}

// Each failed attempt logs one line. The first names the exit status and the stderr text, and the
// second gives the system's reason why the missing program could not start. The user sees only
// ErrFailed with a generic retry message, not either cause.
TEST_F(HostDlgTest, BothDialogsFailingGivesErrFailedAndLogsBoth) {
  std::string zenity = Fake("zenity", "echo 'cannot open display' >&2; exit 5");
  std::string kdialog = tmp_.str() + "/no-such-kdialog";
  Picker picker = Make(zenity, kdialog);
  auto got = picker.PickFolder("t", Logger());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrFailed));
  EXPECT_EQ(got.error().message(), "没能打开选择文件夹的窗口，请再试一次");
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "选择文件夹：系统对话框打不开（" + zenity +
                         " 出错（exit status 5）：cannot open display），改用 kdialog");
  EXPECT_EQ(log_[1], "选择文件夹：kdialog 这条路也没走通：无法启动 " + kdialog +
                         "：No such file or directory");
}

// A missing first program leads to the fallback and one log line. A cancel in the fallback still
// succeeds with an empty path.
TEST_F(HostDlgTest, CancelInFallbackDialogIsEmptyPath) {
  std::string kdialog = Fake("kdialog", "exit 1");
  Picker picker = Make(tmp_.str() + "/no-such-zenity", kdialog);
  auto got = picker.PickFolder("t", Logger());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(log_.size(), 1u);
}

// With no display the call fails with ErrFailed before either program starts. A null logger is
// accepted.
TEST_F(HostDlgTest, NoDisplayFailsWithoutStartingAnything) {
  std::string zenity = Fake("zenity", "echo /x");
  std::string kdialog = Fake("kdialog", "echo /y");
  Picker picker = Make(zenity, kdialog, /*display=*/false);
  auto got = picker.PickFolder("t", nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrFailed));
  EXPECT_FALSE(Ran(zenity));
  EXPECT_FALSE(Ran(kdialog));
}

// The first request runs on another thread, where the fake waits until the go file exists. While
// that dialog is open, a second call on the same picker fails at once with ErrBusy instead of
// opening a second window. The polling loop allows up to about 5 s (500 × 10 ms). Creating go lets
// the first call return /first.
TEST_F(HostDlgTest, SecondRequestWhileDialogOpenIsBusy) {
  const std::string go = tmp_.str() + "/go";
  std::string zenity =
      Fake("zenity", "while [ ! -e '" + go + "' ]; do sleep 0.02; done\necho /first");
  Picker picker = Make(zenity, Fake("kdialog", "exit 1"));
  auto first = std::async(std::launch::async, [&] { return picker.PickFolder("t"); });
  // The fake writes its arguments as soon as it starts: the dialog is open then.
  for (int i = 0; i < 500 && !Ran(zenity); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Ran(zenity));
  auto second = picker.PickFolder("t");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrBusy));
  EXPECT_EQ(second.error().message(),
            "选择文件夹的窗口已经开着了，先在那个窗口里选好，或者把它关掉");
  ASSERT_TRUE(util::WriteFile(go, ""));
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "/first");
  // The lock is released: the next request opens a dialog again.
  EXPECT_TRUE(picker.PickFolder("t"));
}

// With an owner set, zenity gets --modal and --attach=<id> after the title, while kdialog gets
// --attach and the id as two arguments before --getexistingdirectory. zenity exits 7, a failure,
// so kdialog also runs and both argument lists can be checked; the path comes from kdialog's /k.
TEST_F(HostDlgTest, OwnerWindowIsPassedToBothDialogs) {
  std::string zenity = Fake("zenity", "exit 7");
  std::string kdialog = Fake("kdialog", "echo /k");
  SetOwner(4660);
  EXPECT_EQ(Owner(), 4660u);
  Picker picker = Make(zenity, kdialog);
  ASSERT_TRUE(picker.PickFolder("t"));
  EXPECT_EQ(ArgsOf(zenity), (std::vector<std::string>{"--file-selection", "--directory",
                                                      "--title=t", "--modal", "--attach=4660"}));
  EXPECT_EQ(ArgsOf(kdialog), (std::vector<std::string>{"--title", "t", "--attach", "4660",
                                                       "--getexistingdirectory"}));
}

// Calls ShowFolderDialog directly, rewriting one script at the same path for each case. The output
// must be at most one absolute path. A missing final newline is fine, trailing spaces stay part of
// the path, and no output gives an empty path. A relative path, two lines or a killed process is
// an error.
TEST(FolderDialog, OutputIsReadAsOnePath) {
  testsupport::ScopedTempDir tmp;
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string path;
  };
  const Case cases[] = {
      {.name = "no newline", .body = "printf /a/b", .ok = true, .path = "/a/b"},
      {.name = "trailing spaces kept", .body = "printf '/a/b \\n'", .ok = true, .path = "/a/b "},
      {.name = "nothing printed", .body = "exit 0", .ok = true, .path = ""},
      {.name = "relative", .body = "echo a/b", .ok = false},
      {.name = "two lines", .body = "printf '/a\\n/b\\n'", .ok = false},
      {.name = "killed", .body = "kill -9 $$", .ok = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = tmp.str() + "/dlg";
    ASSERT_TRUE(util::WriteFile(program, "#!/bin/sh\n" + c.body + "\n", 0755));
    auto got = platform::ShowFolderDialog({.program = program, .title = "t"});
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.path);
    }
  }
}

}  // namespace
}  // namespace th::hostdlg
