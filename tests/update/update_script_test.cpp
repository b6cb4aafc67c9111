// The swap script run for real: a child process stands for the old application, small
// shell scripts stand for the old and the new executable.
#include "platform/update_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "update/update.h"
#include "util/files.h"

namespace th::update {
namespace {

namespace fs = std::filesystem;

using testsupport::Eventually;

class SwapScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Characters a shell would act on, to show that no path is spliced into a command.
    dir_ = tmp_.str() + "/data dir $HOME 'q' \"x\"";
    fs::create_directories(dir_);
    fs::create_directories(tmp_.str() + "/marks");
    exe_ = dir_ + "/tarnhold";
    new_ = dir_ + "/Tarnhold.new.exe";
    ASSERT_TRUE(util::WriteFile(exe_, Program("old"), 0755));
  }

  std::string Mark(const std::string& name) const { return tmp_.str() + "/marks/" + name; }

  // A program that records in the mark `name` where it runs, how many TH_UPDATE_
  // variables it got, the token handed to it ("-" for none) and its arguments, one per line.
  std::string Program(const std::string& name) const {
    return "#!/bin/sh\n{ pwd; env | grep -c '^TH_UPDATE_'; echo \"${TH_RESTART_TOKEN--}\"; "
           "printf '%s\\n' \"$@\"; } > '" +
           Mark(name) + ".tmp'\nmv '" + Mark(name) + ".tmp' '" + Mark(name) + "'\n";
  }

  // A child that stands for the old application: runs `script` under sh.
  std::unique_ptr<platform::Process> OldProcess(const std::string& script) {
    auto proc = platform::StartProcess({.program = "/bin/sh",
                                        .args = {"-c", script, "sh", exe_, Mark("seen")},
                                        .env = platform::CurrentEnvironment(),
                                        .output_pipe = false});
    EXPECT_TRUE(proc) << proc.error().message();
    return proc ? std::move(*proc) : nullptr;
  }

  platform::UpdateScript Script(long pid) const {
    return {.script = dir_ + "/update.bat",
            .exe = exe_,
            .new_exe = new_,
            .dir = dir_,
            .pid = pid,
            .max_waits = 3,
            .max_tries = 2,
            .pause = "0.05"};
  }

  testsupport::ScopedTempDir tmp_;
  std::string dir_, exe_, new_;
};

TEST_F(SwapScriptTest, WaitsForOldProcessThenSwapsAndStartsNewExecutable) {
  const std::string new_program = Program("new");
  ASSERT_TRUE(util::WriteFile(new_, new_program, 0644));  // as downloaded: not executable
  // The old process looks at the executable in its last moment: it must still be the old.
  auto old = OldProcess("sleep 0.3; cat \"$1\" > \"$2\"");
  ASSERT_TRUE(old);
  setenv("TH_UPDATE_STRAY", "inherited", 1);
  // Arguments a shell would split or glob, to show that each reaches the program whole.
  const std::vector<std::string> args = {"-nogui", "-port", "4242", "a  b*", "$HOME"};
  const std::string token(32, 'e');
  Status st = startSwap({.data_root = dir_,
                         .exe = exe_,
                         .new_exe = new_,
                         .pid = old->pid(),
                         .restart = {.args = args, .token = token}});
  unsetenv("TH_UPDATE_STRAY");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::exists(dir_ + "/update.bat"));
  old->Wait();

  ASSERT_TRUE(Eventually([&] { return fs::exists(Mark("new")); }));
  EXPECT_EQ(util::ReadFile(Mark("seen")).value_or(""), Program("old"));
  EXPECT_EQ(util::ReadFile(Mark("new")).value_or(""),
            dir_ + "\n0\n" + token + "\n-nogui\n-port\n4242\na  b*\n$HOME\n");
  EXPECT_FALSE(fs::exists(Mark("old")));
  EXPECT_EQ(util::ReadFile(exe_).value_or(""), new_program);
  EXPECT_NE(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(new_));
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir_ + "/update.bat"); }));
}

TEST_F(SwapScriptTest, FailedMoveWhileOldProcessRunsKeepsOldAndStartsNothing) {
  // No new executable: every move fails.
  auto old = OldProcess("exec sleep 30");
  ASSERT_TRUE(old);
  ASSERT_TRUE(platform::StartUpdateScript(Script(old->pid())));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir_ + "/update.bat"); }));
  // Nothing reports "not started"; give a start that should not happen time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(Mark("old")));
  EXPECT_EQ(util::ReadFile(exe_).value_or(""), Program("old"));
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  ASSERT_TRUE(old->Kill());
  old->Wait();
}

TEST_F(SwapScriptTest, FailedMoveAfterOldProcessEndedStartsOldExecutableAgain) {
  auto old = OldProcess("exit 0");
  ASSERT_TRUE(old);
  old->Wait();
  ASSERT_TRUE(platform::StartUpdateScript(Script(old->pid())));
  ASSERT_TRUE(Eventually([&] { return fs::exists(Mark("old")); }));
  // Without arguments or a token to hand on, the program gets none.
  EXPECT_EQ(util::ReadFile(Mark("old")).value_or(""), dir_ + "\n0\n-\n\n");
  EXPECT_EQ(util::ReadFile(exe_).value_or(""), Program("old"));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir_ + "/update.bat"); }));
}

TEST_F(SwapScriptTest, ReplacesReadOnlyLeftoverScript) {
  ASSERT_TRUE(util::WriteFile(dir_ + "/update.bat", "stale", 0444));
  auto old = OldProcess("exit 0");
  ASSERT_TRUE(old);
  old->Wait();
  ASSERT_TRUE(util::WriteFile(new_, Program("new"), 0644));
  ASSERT_TRUE(platform::StartUpdateScript(Script(old->pid())));
  EXPECT_TRUE(Eventually([&] { return fs::exists(Mark("new")); }));
}

TEST(SwapScriptText, CarriesNoPathAndEnvironmentNamesEveryValue) {
  std::string_view text = platform::UpdateScriptText();
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  platform::UpdateScript s{.script = "/d/update.bat",
                           .exe = "/e/tarnhold",
                           .new_exe = "/d/Tarnhold.new.exe",
                           .dir = "/d",
                           .pid = 4242,
                           .args = {"-nogui", "-port", "27333"},
                           .token = "t0ken"};
  EXPECT_EQ(
      platform::UpdateScriptEnv(s),
      (std::vector<std::string>{
          "TH_UPDATE_PID=4242", "TH_UPDATE_EXE=/e/tarnhold", "TH_UPDATE_NEW=/d/Tarnhold.new.exe",
          "TH_UPDATE_DIR=/d", "TH_UPDATE_BAT=/d/update.bat", "TH_UPDATE_SYS=/bin",
          "TH_UPDATE_MAXWAITS=120", "TH_UPDATE_MAXTRIES=60", "TH_UPDATE_PAUSE=1",
          "TH_UPDATE_ARGS=-nogui\n-port\n27333", "TH_UPDATE_TOKEN=t0ken"}));
}

}  // namespace
}  // namespace th::update
