// The update's restart run for real: the program running with -nogui stands for the old
// run, a copy of the same program for the downloaded one, and the real swap script
// puts the one in place of the other (no download). The run that comes back has the
// old run's options, its port and its token, so the page that was open works again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/run_lock.h"
#include "main/flags.h"
#include "main/program_child.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "update/update.h"

namespace th::main {
namespace {

namespace fs = std::filesystem;
using testprog::Child;
using testsupport::Eventually;
using testsupport::ScopedTempDir;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether process `pid` is gone (ended and collected, or ended as a zombie).
bool RunGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  return ReadWhole("/proc/" + std::to_string(pid) + "/status").find("State:\tZ") !=
         std::string::npos;
}

// Ends the run that the script started (no child of this test) whatever the test's outcome.
struct EndsAtExit {
  pid_t pid = -1;
  ~EndsAtExit() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!Eventually([this] { return RunGone(pid); })) ::kill(pid, SIGKILL);
  }
};

TEST(UpdateRestart, ComesBackWithTheOldOptionsPortAndToken) {
  ScopedTempDir dir;
  Child old(dir, {"-nogui", "-port", "0"});
  auto start = old.WaitForStart();
  ASSERT_TRUE(start) << old.stderr_text();
  const std::string exe = (dir.path() / "tarnhold").string();
  const std::string fresh = (dir.path() / update::kNewFileName).string();
  fs::copy_file(exe, fresh);
  fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write);  // as downloaded

  // What the old run hands to the swap (its Apply): its options with the port it got.
  update::Restart restart{.args = RestartArgs(Flags{.nogui = true, .port = 0}, start->port),
                          .token = start->token};
  // The new run inherits the script's environment, which is this test's: keep its
  // settings folder inside the test's folder.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str(), 1);
  Status st = update::startSwap(
      {.data_root = dir.str(), .exe = exe, .new_exe = fresh, .pid = old.pid(), .restart = restart});
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(st) << st.error().message();
  // The operation then asks the old run to quit.
  old.Signal(SIGINT);
  ASSERT_EQ(old.Wait(), 0) << old.stderr_text();

  // The new run records itself once its listener is open.
  EndsAtExit fresh_run;
  std::optional<app::RunningProgram> running;
  ASSERT_TRUE(Eventually(
      [&] {
        running = app::ReadRunRecord(dir.str());
        return running && running->pid != old.pid();
      },
      std::chrono::seconds(60)));
  fresh_run.pid = running->pid;
  const std::string proc = "/proc/" + std::to_string(running->pid);
  std::string cmdline = ReadWhole(proc + "/cmdline");
  EXPECT_EQ(cmdline,
            exe + '\0' + "-nogui" + '\0' + "-port" + '\0' + std::to_string(start->port) + '\0');
  EXPECT_EQ(running->port, start->port);
  // The page's token of the old run is this run's token.
  httplib::Client client("127.0.0.1", start->port);
  auto res = client.Get("/api/instances", {{"X-Token", start->token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The token left the environment at start, and no variable of the script came along.
  std::string environ_text = ReadWhole(proc + "/environ");
  EXPECT_EQ(environ_text.find(start->token), std::string::npos);
  EXPECT_EQ(environ_text.find("TH_UPDATE_"), std::string::npos);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(dir.path() / update::kScriptName); }));
}

TEST(UpdateRestart, TakesOverOnlyAWellFormedToken) {
  struct Case {
    std::string handed;
    bool taken;
  };
  const Case cases[] = {{"0123456789abcdef0123456789abcdef", true},
                        {"0123456789ABCDEF0123456789ABCDEF", false},
                        {"0123456789abcdef", false},
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handed);
    ScopedTempDir dir;
    Child child(dir, {"-nogui", "-port", "0"}, {.env = {"TH_RESTART_TOKEN=" + c.handed}});
    auto start = child.WaitForStart();
    ASSERT_TRUE(start) << child.stderr_text();
    EXPECT_EQ(start->token == c.handed, c.taken);
    EXPECT_EQ(start->token.size(), 32u);
    // Whatever was handed is gone from what the system shows of its environment.
    std::string environ_text = ReadWhole("/proc/" + std::to_string(child.pid()) + "/environ");
    if (!c.handed.empty()) EXPECT_EQ(environ_text.find(c.handed), std::string::npos);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0) << child.stderr_text();
  }
}

}  // namespace
}  // namespace th::main
