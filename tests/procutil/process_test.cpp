/*
 * Tests the platform process layer: StartProcess from a ProcessSpec, the child's merged output
 * read through LineReader, writing and closing its input, Wait and WaitFor, Kill of the whole
 * process group, and how exit statuses and start failures are reported. The ProcessJob tests start
 * process_helper, kill it with SIGKILL and check that its child and grandchild do not outlive it.
 * They cover both a guardian forked from the helper and the separate guardian program placed
 * beside it. One test traces the helper with ptrace so the forked guardian is held stopped while
 * the helper kills its own group.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_helpers.h"
#include "platform/process_lines.h"
#include "support/scoped_temp_dir.h"
#include "util/thread_start.h"

namespace th::platform {
namespace {

using testing::ProcessGone;
using testing::ReadUntil;
using testing::WaitGone;

// All output lines of a child until it ends.
std::vector<std::string> ReadAll(Process& p) {
  // Reads until end of file, so it returns only once every holder of the child's output has closed
  // it.
  LineReader reader(p.output_fd());
  std::vector<std::string> lines;
  std::string line;
  while (reader.Next(&line)) lines.push_back(line);
  return lines;
}

// On a failed start, the test gets a failure recorded and a null pointer, which callers check with
// ASSERT_TRUE(p).
std::unique_ptr<Process> StartShell(const std::string& script, ProcessSpec opts = {}) {
  opts.program = "/bin/sh";
  opts.args = {"-c", script};
  auto p = StartProcess(opts);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(*p) : nullptr;
}

TEST(Process, RunsFakeServerWithMergedOutputAndStdinCommands) {
  testsupport::ScopedTempDir dir;
  auto p = testing::StartFakeServer(dir.str());
  ASSERT_TRUE(p.ok()) << p.error().message();
  Process& server = **p;
  LineReader reader(server.output_fd());
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil(reader, "Done (", &seen));
  // The test relies on ReadUntil leaving the matched ready line as the last entry of seen.
  EXPECT_NE(seen.back().find("]: Done (1.234s)! For help, type \"help\""), std::string::npos);

  ASSERT_TRUE(server.WriteInput("save-all flush\n").ok());
  EXPECT_TRUE(ReadUntil(reader, "]: Saved the game"));
  ASSERT_TRUE(server.WriteInput("no-such-command\n").ok());
  EXPECT_TRUE(ReadUntil(reader, "]: Unknown or incomplete command, see below for error"));
  ASSERT_TRUE(server.WriteInput("stop\n").ok());
  EXPECT_TRUE(ReadUntil(reader, "]: Stopping the server"));
  // Remaining output is drained before Wait. A clean exit must then show code 0, no signal and an
  // empty Text.
  std::string line;
  while (reader.Next(&line)) {
  }
  ExitStatus st = server.Wait();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.Text(), "");
  EXPECT_TRUE(server.Exited());
}

TEST(Process, MergesStandardErrorIntoOutputInOrder) {
  auto p = StartShell("echo one; echo two >&2; echo three");
  ASSERT_TRUE(p);
  // The lines come back in the order written although "two" goes to standard error, so both
  // streams reach the one output descriptor.
  EXPECT_EQ(ReadAll(*p), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(p->Wait().code, 0);
}

TEST(Process, UsesGivenEnvironmentAndWorkingFolderOnly) {
  testsupport::ScopedTempDir dir;
  ProcessSpec opts;
  // The child's environment holds only these two variables. HOME is absent, so the shell prints
  // its fallback "no home".
  opts.env = {"FOO=bar baz", "PATH=/usr/bin:/bin"};
  opts.dir = dir.path();
  auto p = StartShell("echo \"$FOO\"; echo \"${HOME:-no home}\"; pwd", opts);
  ASSERT_TRUE(p);
  std::vector<std::string> lines = ReadAll(*p);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "bar baz");
  EXPECT_EQ(lines[1], "no home");
  // Canonical paths are compared because the temporary folder's path may pass through symlinks.
  EXPECT_EQ(std::filesystem::canonical(lines[2]), std::filesystem::canonical(dir.path()));
}

TEST(Process, PassesArgumentsWithoutShell) {
  ProcessSpec opts;
  opts.program = "printf";  // looked up in PATH
  // The arguments reach printf unchanged: ";" and "$HOME" are not interpreted, so no shell runs in
  // between.
  opts.args = {"%s|%s\\n", "a b; echo x", "$HOME"};
  auto p = StartProcess(opts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(ReadAll(**p), (std::vector<std::string>{"a b; echo x|$HOME"}));
  EXPECT_EQ((*p)->Wait().code, 0);
}

TEST(Process, ReportsExitCode) {
  auto p = StartShell("exit 3");
  ASSERT_TRUE(p);
  ExitStatus st = p->Wait();
  EXPECT_EQ(st.code, 3);
  // Text describes a nonzero exit code; a clean exit gives an empty string, as the fake server
  // test shows.
  EXPECT_EQ(st.Text(), "exit status 3");
  // Later waits give the same status.
  EXPECT_EQ(p->Wait().code, 3);
  // Once Wait has returned, WaitFor with a zero timeout returns the stored status at once.
  ASSERT_TRUE(p->WaitFor(std::chrono::milliseconds(0)).has_value());
}

TEST(Process, StartFailuresNameProgramAndCause) {
  testsupport::ScopedTempDir dir;
  std::string text_file = (dir.path() / "notes.txt").string();
  std::ofstream(text_file) << "not a program\n";
  // The text file is made executable, so exec reaches it and fails with a format error rather than
  // a permission error.
  std::filesystem::permissions(text_file, std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    std::string dir;
    std::string want;
  };
  // Each message starts with the same prefix and the program name, followed by the cause. A
  // missing absolute path and a non-program file give the system's error text. A bare name not
  // found in PATH and a working folder that cannot be entered each get their own wording.
  const Case cases[] = {
      {.program = "/no/such/program",
       .want = "无法启动 /no/such/program：No such file or directory"},
      {.program = "no-such-program-th", .want = "无法启动 no-such-program-th：找不到这个程序"},
      {.program = "/bin/sh",
       .dir = "/no/such/folder",
       .want = "无法启动 /bin/sh：无法进入工作文件夹（No such file or directory）"},
      {.program = text_file, .want = "无法启动 " + text_file + "：Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessSpec opts;
    opts.program = c.program;
    opts.dir = c.dir;
    auto p = StartProcess(opts);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
  }
}

// Whether the process's forking thread runs already.
bool SpawnerRuns() {
  // Looks through the names of this process's threads under /proc for kSpawnerThreadName.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == kSpawnerThreadName) return true;
  }
  return false;
}

// Children are forked by one thread made with the first start. Without it that start
// fails with the reason instead of waiting for ever, and the next start makes it. (Run
// after other starts in the same process, the thread is there and nothing is refused.)
TEST(Process, WithoutItsForkingThreadAStartFailsAndTheNextWorks) {
  const bool runs = SpawnerRuns();
  {
    // failure lives only inside this block, so the start after the block runs without it.
    util::ThreadStartFailure failure;
    ProcessSpec opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", "exit 3"};
    auto p = StartProcess(opts);
    // If an earlier start in this process already made the thread, the start succeeds. Otherwise
    // it must fail with the usual prefix followed by ThreadStartError's message.
    if (runs) {
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ((*p)->Wait().code, 3);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), "无法启动 /bin/sh：" + util::ThreadStartError().message());
    }
  }
  auto p = StartShell("exit 3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait().code, 3);
  EXPECT_TRUE(SpawnerRuns());
}

TEST(Process, KillEndsWholeGroupAndReadsAsExitCodeOne) {
  auto p = StartShell("sleep 60 & echo $!; wait");
  ASSERT_TRUE(p);
  LineReader reader(p->output_fd());
  std::string line;
  ASSERT_TRUE(reader.Next(&line));
  // The shell prints $!, the pid of the background sleep, which is the grandchild checked below.
  pid_t grandchild = std::stoi(line);
  // Going 50 ms without an exit shows the shell is still waiting on sleep when the kill comes.
  EXPECT_FALSE(p->WaitFor(std::chrono::milliseconds(50)).has_value());

  ASSERT_TRUE(p->Kill().ok());
  ExitStatus st = p->Wait();
  // Kill's SIGKILL reads as code 1 with signal SIGKILL. The grandchild must end too, since Kill
  // reaches the whole group.
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.Text(), "exit status 1");
  EXPECT_TRUE(WaitGone(grandchild));
  // Killing an ended process fails with an error instead of sending a signal.
  Status again = p->Kill();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "进程已结束");
}

TEST(Process, KillFromAnotherThreadEndsBlockedWait) {
  auto p = StartShell("exec sleep 60");
  ASSERT_TRUE(p);
  // Wait blocks on the main thread while the other thread kills after 50 ms, and Wait must then
  // return code 1.
  std::jthread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(p->Kill().ok());
  });
  EXPECT_EQ(p->Wait().code, 1);
}

TEST(Process, OtherSignalReadsAsShellCode) {
  auto p = StartShell("kill -TERM $$; sleep 5");
  ASSERT_TRUE(p);
  ExitStatus st = p->Wait();
  EXPECT_EQ(st.signal, SIGTERM);
  // A signal other than Kill's SIGKILL follows the shell convention of 128 plus the signal number,
  // e.g. 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(st.code, 128 + SIGTERM);
}

TEST(Process, WriteToEndedChildFailsWithoutSigpipe) {
  ProcessSpec opts;
  opts.stdin_pipe = true;
  auto p = StartShell("exit 0", opts);
  ASSERT_TRUE(p);
  p->Wait();
  // More than a pipe holds, so that the write must fail even if buffered.
  Status st = p->WriteInput(std::string(1 << 20, 'x'));
  // The failure comes back as a status instead of a SIGPIPE, which by default would end the test
  // process.
  EXPECT_FALSE(st.ok());
  p->CloseInput();
  // Closing twice is accepted, and any write after the close fails with the closed-input message.
  p->CloseInput();
  st = p->WriteInput("x\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "进程的输入已关闭");
}

TEST(Process, ClosedInputGivesChildEndOfFile) {
  ProcessSpec opts;
  opts.stdin_pipe = true;
  auto p = StartShell("cat; echo done", opts);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WriteInput("hello\n").ok());
  // Closing the input gives cat end of file, so it ends and the shell goes on to print "done".
  p->CloseInput();
  EXPECT_EQ(ReadAll(*p), (std::vector<std::string>{"hello", "done"}));
  EXPECT_EQ(p->Wait().code, 0);
}

// The programs (executable file names) of the children of process `pid`.
std::vector<std::string> ChildProgramsOf(pid_t pid) {
  // Each thread's children file under /proc lists child pids, and the exe link gives each child's
  // program. Errors go to ec, so a child that has vanished adds an empty name.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      names.push_back(
          std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename());
    }
  }
  return names;
}

// Starts the helper program `helper` with `args`, reads its "pid ..." line and kills it
// with SIGKILL (no exit handler runs). Returns the pids it printed; `programs` receives
// what its children ran just before the kill.
std::vector<pid_t> KillHelperAfterStart(std::vector<std::string> args,
                                        const std::string& helper = TH_PROCESS_HELPER,
                                        std::vector<std::string>* programs = nullptr) {
  ProcessSpec opts;
  opts.program = helper;
  opts.args = std::move(args);
  opts.env = procutil::CleanEnv();
  auto started = StartProcess(opts);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
  if (!started.ok()) return {};
  LineReader reader((*started)->output_fd());
  std::string line;
  EXPECT_TRUE(reader.Next(&line));
  std::istringstream in(line);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "pid") << line;
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  // Every printed pid must be alive before the kill, so a later WaitGone proves the kill ended it
  // rather than it never having run.
  for (pid_t pid : pids) EXPECT_FALSE(ProcessGone(pid)) << pid;
  // The child programs are read before the kill, while the guardian and the children are surely
  // still present.
  if (programs != nullptr) *programs = ChildProgramsOf((*started)->pid());
  EXPECT_TRUE((*started)->Kill().ok());
  // Wait must report SIGKILL, which shows the helper ended by the kill and ran no exit handler.
  EXPECT_EQ((*started)->Wait().signal, SIGKILL);
  return pids;
}

TEST(ProcessJob, KilledParentLeavesNoFakeServerBehind) {
  testsupport::ScopedTempDir dir;
  std::vector<pid_t> pids = KillHelperAfterStart(
      {"server", testing::FakeServerJava(), testing::FakeServerJar(), dir.str()});
  // Server mode prints only the fake server's pid.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(WaitGone(pids[0])) << "fake server " << pids[0] << " outlived its parent";
}

TEST(ProcessJob, KilledParentLeavesNoGrandchildInGroupBehind) {
  // No guardian program lies beside the helper: the guardian is a forked copy of it.
  std::vector<std::string> programs;
  std::vector<pid_t> pids = KillHelperAfterStart({"tree"}, TH_PROCESS_HELPER, &programs);
  // Tree mode prints the shell's pid and the pid of its sleeping grandchild. Among the helper's
  // children, exactly one must run process_helper: the forked guardian.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_EQ(std::count(programs.begin(), programs.end(), "process_helper"), 1)
      << ::testing::PrintToString(programs);
  EXPECT_TRUE(WaitGone(pids[0])) << "child " << pids[0] << " outlived its parent";
  EXPECT_TRUE(WaitGone(pids[1])) << "grandchild " << pids[1] << " outlived its parent";
}

TEST(ProcessJob, AGroupKillBeforeTheForkedGuardianRanLeavesNoChildBehind) {
  // The helper, in a group of its own, is traced from before it makes the job: the
  // guardian it forks is held stopped before it runs a single instruction, so before
  // its own move out of the helper's group, while the helper kills that group. Only
  // the move the parent makes right after the fork saves the guardian.
  int in[2], out[2];
  // The in pipe carries the go byte to the helper's standard input and the out pipe brings back
  // its line. O_CLOEXEC keeps the test's own ends out of the helper, while the dup2 copies drop
  // the flag.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 gives the helper a new group of its own, so its kill(0, SIGKILL) reaches that
  // group and not the test.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::string program = TH_PROCESS_HELPER, mode = "late-job";
  char* argv[] = {program.data(), mode.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t helper = -1;
  ASSERT_EQ(::posix_spawn(&helper, program.c_str(), &actions, &attr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  LineReader reader(out[0]);
  std::string line;
  ASSERT_TRUE(reader.Next(&line));
  // Skips the word before the first space and reads the shell's and the grandchild's pids.
  std::istringstream words(line.substr(line.find(' ') + 1));
  std::vector<pid_t> pids;
  for (pid_t pid; words >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u) << line;

  // PTRACE_SEIZE attaches without stopping the helper. PTRACE_O_TRACEFORK makes each fork report
  // an event and hold the new child stopped at its start. The attach happens before the go byte,
  // so the guardian's fork is caught.
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, helper, nullptr, PTRACE_O_TRACEFORK), 0) << errno;
  ASSERT_EQ(::write(in[1], "\n", 1), 1);
  pid_t guardian = -1;
  int status = 0;
  for (;;) {
    ASSERT_EQ(::waitpid(helper, &status, __WALL), helper);
    // The loop ends once the helper is no longer stopped but has ended.
    if (!WIFSTOPPED(status)) break;
    int pass = 0;
    // A fork event shows SIGTRAP | (PTRACE_EVENT_FORK << 8) in status >> 8, and its event message
    // is the new child's pid, the guardian. Stops with no event bits are signals being delivered;
    // they are passed on with PTRACE_CONT so the helper still receives them.
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
      unsigned long child = 0;
      ::ptrace(PTRACE_GETEVENTMSG, helper, nullptr, &child);
      guardian = static_cast<pid_t>(child);
    } else if (status >> 16 == 0) {
      pass = WSTOPSIG(status);  // a signal on its way to the helper
    }
    ::ptrace(PTRACE_CONT, helper, nullptr, pass);
  }
  ::close(in[1]);
  // The helper must have ended through its own group kill.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_GT(guardian, 0);
  // The guardian runs on from its first stop, when the kill left it there.
  if (::waitpid(guardian, &status, __WALL) == guardian && WIFSTOPPED(status)) {
    ::ptrace(PTRACE_DETACH, guardian, nullptr, 0);
  }
  // Both must go even though the guardian was held stopped through the whole group kill.
  EXPECT_TRUE(WaitGone(pids[0])) << "child " << pids[0] << " outlived its parent";
  EXPECT_TRUE(WaitGone(pids[1])) << "grandchild " << pids[1] << " outlived its parent";
}

TEST(ProcessJob, TheGuardianProgramBesideTheExecutableKillsTheGroups) {
  testsupport::ScopedTempDir dir;
  const std::filesystem::path helper = dir.path() / "process_helper";
  // The helper and the guardian program are copied into one folder, so the guardian lies beside
  // the helper's executable.
  std::filesystem::copy_file(TH_PROCESS_HELPER, helper);
  std::filesystem::copy_file(TH_GUARDIAN, dir.path() / "tarnhold-guardian");
  std::vector<std::string> programs;
  std::vector<pid_t> pids = KillHelperAfterStart({"tree"}, helper, &programs);
  ASSERT_EQ(pids.size(), 2u);
  // The guardian program, not a forked copy of the helper.
  EXPECT_EQ(std::count(programs.begin(), programs.end(), "tarnhold-guardian"), 1)
      << ::testing::PrintToString(programs);
  EXPECT_EQ(std::count(programs.begin(), programs.end(), "process_helper"), 0)
      << ::testing::PrintToString(programs);
  EXPECT_TRUE(WaitGone(pids[0])) << "child " << pids[0] << " outlived its parent";
  EXPECT_TRUE(WaitGone(pids[1])) << "grandchild " << pids[1] << " outlived its parent";
}

}  // namespace
}  // namespace th::platform
