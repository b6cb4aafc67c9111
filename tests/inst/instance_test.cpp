/*
 * Tests Instance's read-only views, its uptime against a fake clock, settings replacement, the
 * sorted list of online players, and how saveInstance writes instance.json. The tests set run
 * state directly, holding procMu or onlineMu while they write state, startedAt or online.
 * Instances that are never saved point at "/nonexistent". The save tests check the written text,
 * the file mode and what is left in the folder when the save fails.
 */
#include "inst/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "inst/temp_dir.h"
#include "procutil/console.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only name, core and memory are set; the other fields keep their defaults.
Settings Named(std::string name) {
  Settings s;
  s.Name = std::move(name);
  s.Core = "paper";
  s.XmxMB = 2048;
  s.XmsMB = 1024;
  return s;
}

TEST(Instance, ViewsOfAFreshInstance) {
  TempDir dir;
  // The port value has blanks around it, so Port() must trim them to read 25570.
  dir.Write("server.properties", "server-port= 25570 \n");
  Instance in(Named("a"), dir.path().string());
  EXPECT_EQ(in.Status(), "stopped");
  EXPECT_EQ(in.Port(), 25570);
  EXPECT_EQ(in.PID(), 0);
  EXPECT_EQ(in.UptimeSec(), 0);
  EXPECT_EQ(in.LastStart(), util::SysTime{});
  ASSERT_NE(in.Console, nullptr);
  EXPECT_TRUE(in.Console->Lines().empty());
  EXPECT_EQ(in.MemSnapshot().XmxMB, 2048);
  EXPECT_EQ(in.JavaSnapshot().JavaMajor, 0);
}

TEST(Instance, UptimeCountsFromTheStartOnlyWhileRunning) {
  // The clock starts well after the zero time, so startedAt differs from the SysTime{} that a
  // fresh instance reports.
  util::FakeClock clock(util::SysTime{} + 1000h);
  Instance in(Named("a"), "/nonexistent", clock);
  {
    std::lock_guard lock(in.procMu);
    in.state = "starting";
    in.startedAt = clock.Now();
  }
  clock.Advance(90s);
  // While the state is "starting", uptime stays 0, even 90 s after startedAt.
  EXPECT_EQ(in.UptimeSec(), 0);
  {
    std::lock_guard lock(in.procMu);
    in.state = "running";
  }
  clock.Advance(1500ms);
  // Uptime counts from startedAt, not from the switch to "running", in whole seconds: 90 s + 1.5 s
  // = 91.5 s, which truncates to 91.
  EXPECT_EQ(in.UptimeSec(), 91);
  EXPECT_EQ(in.Status(), "running");
}

TEST(Instance, ReplacedSettingsMoveTheListVersionOn) {
  Instance in(Named("a"), "/nonexistent");
  const uint64_t before = in.ListVersion();
  Settings next = Named("a");
  next.XmxMB = 4096;
  {
    std::lock_guard lock(in.procMu);
    in.ReplaceSettings(next);
  }
  EXPECT_EQ(in.SettingsSnapshot().XmxMB, 4096);
  EXPECT_GT(in.ListVersion(), before);
}

TEST(Instance, SecondsSinceIsTheUptimeOfARunStartedThen) {
  util::FakeClock clock(util::SysTime{} + 1000h);
  Instance in(Named("a"), "/nonexistent", clock);
  {
    std::lock_guard lock(in.procMu);
    in.state = "running";
    in.startedAt = clock.Now();
  }
  clock.Advance(61500ms);
  EXPECT_EQ(in.SecondsSince(in.LastStart()), 61);
  EXPECT_EQ(in.SecondsSince(in.LastStart()), in.UptimeSec());
  EXPECT_EQ(in.SecondsSince(clock.Now() + 5s), 0);
}

TEST(Instance, OnlinePlayersAreSortedByBytes) {
  Instance in(Named("a"), "/nonexistent");
  {
    std::lock_guard lock(in.onlineMu);
    in.online = {"bob", "Alice", "_x", "alice"};
  }
  // The order is by raw bytes with no case folding: 'A' (0x41) < '_' (0x5F) < 'a' (0x61) < 'b'.
  // "Alice" and "alice" both stay.
  EXPECT_EQ(in.OnlinePlayers(), (std::vector<std::string>{"Alice", "_x", "alice", "bob"}));
  EXPECT_EQ(in.OnlineCount(), 4);
}

TEST(SaveInstance, RenamesTheTemporaryFileOverTheSettings) {
  TempDir dir;
  dir.Write("instance.json", "old");
  Settings s = Named("新<服>");
  Instance in(s, dir.path().string());
  ASSERT_TRUE(saveInstance(in).ok());
  EXPECT_EQ(dir.Read("instance.json"), EncodeSettings(s));
  EXPECT_NE(dir.Read("instance.json").find("\\u003c"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "instance.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "instance.json").c_str(), &st), 0);
  // The expected mode is 0644 less the process umask. The lambda reads the umask by setting it to
  // 0 and then restoring the old value.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  Settings back;
  ASSERT_TRUE(readSettings(dir.path(), &back).ok());
  EXPECT_EQ(back.Name, "新<服>");
}

TEST(SaveInstance, FailsInAMissingFolder) {
  TempDir dir;
  Instance in(Named("a"), (dir / "gone").string());
  EXPECT_FALSE(saveInstance(in).ok());
}

TEST(SaveInstance, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // Making instance.json a folder makes the final rename fail.
  fs::create_directory(dir / "instance.json");  // a folder cannot be replaced by a file
  dir.Write("instance.json/x", "x");
  Instance in(Named("a"), dir.path().string());
  EXPECT_FALSE(saveInstance(in).ok());
  // Only the instance.json folder is left, so the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(dir.Read("instance.json/x"), "x");
}

}  // namespace
}  // namespace th::inst
