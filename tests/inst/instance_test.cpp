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
  util::FakeClock clock(util::SysTime{} + 1000h);
  Instance in(Named("a"), "/nonexistent", clock);
  {
    std::lock_guard lock(in.procMu);
    in.state = "starting";
    in.startedAt = clock.Now();
  }
  clock.Advance(90s);
  EXPECT_EQ(in.UptimeSec(), 0);
  {
    std::lock_guard lock(in.procMu);
    in.state = "running";
  }
  clock.Advance(1500ms);
  EXPECT_EQ(in.UptimeSec(), 91);
  EXPECT_EQ(in.Status(), "running");
}

TEST(Instance, ListLookReadsTheRunFieldsAtOnce) {
  util::FakeClock clock(util::SysTime{} + 1000h);
  Instance in(Named("a"), "/nonexistent", clock);
  ListLook look = in.LookForList();
  EXPECT_EQ(look.status, "stopped");
  EXPECT_EQ(look.uptime_sec, 0);
  EXPECT_EQ(look.row, nullptr);
  {
    std::lock_guard lock(in.procMu);
    in.state = "running";
    in.startedAt = clock.Now();
  }
  clock.Advance(61s);
  look = in.LookForList();
  EXPECT_EQ(look.status, "running");
  EXPECT_EQ(look.uptime_sec, in.UptimeSec());
  EXPECT_EQ(look.uptime_sec, 61);
}

TEST(Instance, ReplacedSettingsMoveTheirGenerationOn) {
  Instance in(Named("a"), "/nonexistent");
  uint64_t before = 0;
  EXPECT_EQ(in.SettingsSnapshot(&before).XmxMB, 2048);
  EXPECT_EQ(in.LookForList().settings_generation, before);
  Settings next = Named("a");
  next.XmxMB = 4096;
  {
    std::lock_guard lock(in.procMu);
    in.ReplaceSettings(next);
  }
  uint64_t after = 0;
  EXPECT_EQ(in.SettingsSnapshot(&after).XmxMB, 4096);
  EXPECT_NE(after, before);
  EXPECT_EQ(in.LookForList().settings_generation, after);
}

TEST(Instance, KeepsOnlyAListRowOfTheSettingsInForce) {
  Instance in(Named("a"), "/nonexistent");
  uint64_t gen = 0;
  in.SettingsSnapshot(&gen);
  auto row = [](uint64_t settings, uint64_t props, std::string text) {
    return std::make_shared<const ListRow>(
        ListRow{.settings_generation = settings, .props_generation = props, .pieces = {text}});
  };

  in.KeepListRow(row(gen, 5, "five"));
  ASSERT_NE(in.LookForList().row, nullptr);
  EXPECT_EQ(in.LookForList().row->pieces, std::vector<std::string>{"five"});
  // A row made from older properties, kept late, does not replace a newer one.
  in.KeepListRow(row(gen, 4, "four"));
  EXPECT_EQ(in.LookForList().row->pieces, std::vector<std::string>{"five"});
  in.KeepListRow(row(gen, 6, "six"));
  EXPECT_EQ(in.LookForList().row->pieces, std::vector<std::string>{"six"});

  // The settings change while a row is made from the old ones: that row is not kept.
  {
    std::lock_guard lock(in.procMu);
    in.ReplaceSettings(Named("a"));
  }
  in.KeepListRow(row(gen, 7, "stale"));
  ListLook look = in.LookForList();
  ASSERT_NE(look.row, nullptr);
  EXPECT_EQ(look.row->pieces, std::vector<std::string>{"six"});
  EXPECT_NE(look.row->settings_generation, look.settings_generation);
  in.KeepListRow(row(look.settings_generation, 1, "new"));
  EXPECT_EQ(in.LookForList().row->pieces, std::vector<std::string>{"new"});
}

TEST(Instance, OnlinePlayersAreSortedByBytes) {
  Instance in(Named("a"), "/nonexistent");
  {
    std::lock_guard lock(in.onlineMu);
    in.online = {"bob", "Alice", "_x", "alice"};
  }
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
  fs::create_directory(dir / "instance.json");  // a folder cannot be replaced by a file
  dir.Write("instance.json/x", "x");
  Instance in(Named("a"), dir.path().string());
  EXPECT_FALSE(saveInstance(in).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(dir.Read("instance.json/x"), "x");
}

}  // namespace
}  // namespace th::inst
