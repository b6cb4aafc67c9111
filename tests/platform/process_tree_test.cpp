// Other processes from /proc: executables, parents, descendants, running or ended; and
// the waitable stop signal and process-end notice.
#include "platform/process_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/process.h"
#include "platform/wait_handles.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"

namespace th::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parent pid is read from the field after the state, counted from the last ")". So "(a b) c)
// (d)" is skipped whole, and "1234 ())) Z 9" gives 9.
TEST(ParentPidOfStat, ReadsPastAnyName) {
  // want 0 means the stat line gives no usable parent.
  struct Case {
    const char* stat;
    pid_t want;
  };
  // A missing parent, a negative one, trailing non-digits such as "12z", text with no ")" at all,
  // and empty text all give 0.
  for (const auto& c : std::vector<Case>{
           {"1234 (paplay) S 77 1234 1234 0 -1", 77},
           {"1234 (a b) c) (d) R 5 1 1", 5},
           {"1234 ())) Z 9", 9},
           {"1234 (x) S", 0},
           {"1234 (x) S -3 1", 0},
           {"1234 (x) S 12z 1", 0},
           {"garbage", 0},
           {"", 0},
       }) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(ParentPidOfStat(c.stat), c.want);
  }
}

// A /proc of its own: pid → (parent, state).
class FakeProcTree {
 public:
  // Writes a minimal stat line for pid with the given parent and state, under a name containing a
  // space. The exe link is made only when exe is given.
  void Add(pid_t pid, pid_t parent, char state = 'S', const std::string& exe = "") {
    fs::path dir = root_.path() / std::to_string(pid);
    fs::create_directories(dir);
    // Only pid, name, state and parent matter here, and the two zeros pad the line.
    std::ofstream(dir / "stat") << pid << " (prog name) " << state << " " << parent << " 0 0\n";
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }
  const fs::path& path() const { return root_.path(); }

 private:
  testsupport::ScopedTempDir root_;
};

// Walks the parent links from pid up towards ancestor. A pid counts as its own descendant.
TEST(IsSameOrDescendant, FollowsTheParentChain) {
  FakeProcTree proc;
  proc.Add(1, 0);
  proc.Add(100, 1);
  proc.Add(200, 100);
  proc.Add(300, 200);
  proc.Add(400, 1);
  // 500 is its own parent, so the walk must end without reaching 100 and give false.
  proc.Add(500, 500);  // a loop must not hang
  struct Case {
    pid_t pid, ancestor;
    bool want;
  };
  // 999 has no entry, and pid 0 or ancestor 0 never match.
  for (const auto& c : std::vector<Case>{{300, 100, true},
                                         {100, 100, true},
                                         {200, 300, false},
                                         {400, 100, false},
                                         {999, 100, false},
                                         {500, 100, false},
                                         {0, 100, false},
                                         {300, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.pid) + " under " + std::to_string(c.ancestor));
    EXPECT_EQ(IsSameOrDescendant(c.pid, c.ancestor, proc.path()), c.want);
  }
}

TEST(ProcessTree, ReadsPathsAndStates) {
  FakeProcTree proc;
  // A " (deleted)" suffix on the exe link is dropped from both the path and the name.
  proc.Add(10, 1, 'S', "/usr/bin/paplay (deleted)");
  // No exe link, so processPath gives an empty string.
  proc.Add(11, 1, 'Z');
  EXPECT_EQ(processPath(10, proc.path()), "/usr/bin/paplay");
  EXPECT_EQ(processName(10, proc.path()), "paplay");
  EXPECT_EQ(processPath(11, proc.path()), "");
  EXPECT_EQ(processPath(0, proc.path()), "");
  EXPECT_TRUE(ProcessRunning(10, proc.path()));
  EXPECT_FALSE(ProcessRunning(11, proc.path()));  // a zombie has ended
  // A pid with no entry is not running.
  EXPECT_FALSE(ProcessRunning(12, proc.path()));
}

// With no root argument these read the real /proc of the test process.
TEST(ProcessTree, KnowsThisProcess) {
  EXPECT_TRUE(ProcessRunning(getpid()));
  EXPECT_EQ(ParentPid(getpid()), getppid());
  EXPECT_TRUE(IsSameOrDescendant(getpid(), getppid()));
  EXPECT_FALSE(processPath(getpid()).empty());
}

// Raise latches. Raising twice has the same effect as once, and the event stays raised.
TEST(WakeEvent, StaysRaised) {
  auto e = WakeEvent::Create();
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE((*e)->Raised());
  (*e)->Raise();
  (*e)->Raise();
  EXPECT_TRUE((*e)->Raised());
  // The -1 slot never counts as readable, and WaitReadable returns the index of the ready
  // descriptor, here 1 with a zero wait.
  int fds[2] = {-1, (*e)->fd()};
  EXPECT_EQ(WaitReadable(fds, 2, 0), 1);
}

TEST(ProcessWatch, NoticesTheEndOfAProcess) {
  // A long sleep, so the child is still running when the watch opens.
  auto child = StartProcess({.program = "sleep", .args = {"30"}, .env = CurrentEnvironment()});
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The watch must be opened while the process still exists.
  auto watch = ProcessWatch::Open((*child)->pid());
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  EXPECT_FALSE((*watch)->Exited());
  ASSERT_TRUE((*child)->Kill().ok());
  // Readable as soon as it ended, reaped or not.
  int fds[1] = {(*watch)->fd()};
  // Index 0 is the watch's descriptor, becoming ready within the wait of 20000 after Kill.
  EXPECT_EQ(WaitReadable(fds, 1, 20000), 0);
  // Exited is already true before Wait reaps the child.
  EXPECT_TRUE((*watch)->Exited());
  (*child)->Wait();
}

TEST(ProcessWatch, RefusesAProcessThatDoesNotExist) {
  auto child = StartProcess({.program = "true", .env = CurrentEnvironment()});
  ASSERT_TRUE(child.ok());
  pid_t gone = (*child)->pid();
  (*child)->Wait();  // reaped: the id names nothing now
  // A reaped pid and pid 0 both fail with ErrNoSuchProcess.
  for (pid_t pid : {gone, 0}) {
    auto watch = ProcessWatch::Open(pid);
    ASSERT_FALSE(watch.ok());
    EXPECT_TRUE(watch.error().Is(ErrNoSuchProcess)) << watch.error().message();
    // The message is the system call name followed by the system's error text.
    EXPECT_EQ(watch.error().message(), "pidfd_open: No such process");
  }
}

}  // namespace
}  // namespace th::platform
