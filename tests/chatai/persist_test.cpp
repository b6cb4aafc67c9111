// When a room writes its state file.
#include <gtest/gtest.h>

#include "chatai/room.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::chatai {
namespace {

class Persist : public ::testing::Test {
 protected:
  // Writes a settings file that switches the room on when asked, otherwise loads with none.
  // loadLocked runs with room_.mu held.
  void Load(bool enabled) {
    if (enabled) {
      ASSERT_TRUE(util::WriteFile(dir_.path() / kSettingsFile, R"({"enabled":true})"));
    }
    std::lock_guard lock(room_.mu);
    room_.loadLocked(dir_.str());
  }
  bool Written() { return std::filesystem::exists(dir_.path() / kStateFile); }
  void Remove() { std::filesystem::remove(dir_.path() / kStateFile); }
  Record Help() { return Record{.t = util::WallClock().Now(), .player = "Steve", .kind = "help"}; }

  // Each test gets its own temporary directory, so state files never carry over between tests.
  testsupport::ScopedTempDir dir_;
  Service::room room_{nullptr, "s"};
};

TEST_F(Persist, AnEnabledRoomWritesEveryTime) {
  Load(true);
  // An enabled room writes on each persist even when nothing changed. After removal, a player seen
  // under the lock shows up in the next write.
  room_.persist();
  EXPECT_TRUE(Written());
  Remove();
  {
    std::lock_guard lock(room_.mu);
    see(room_.seen, "Alex", util::WallClock().Now());
  }
  room_.persist();
  ASSERT_TRUE(Written());
  EXPECT_NE(util::ReadFile(dir_.path() / kStateFile)->find("\"Alex\""), std::string::npos);
}

TEST_F(Persist, AnOffRoomWritesOnlyWhatChanged) {
  Load(false);
  // Nothing changed since loading, so an off room writes nothing.
  room_.persist();
  EXPECT_FALSE(Written());
  // A change that comes in after the switch-off still reaches the disk.
  room_.record(Help());
  ASSERT_TRUE(Written());
  EXPECT_NE(util::ReadFile(dir_.path() / kStateFile)->find("\"help\""), std::string::npos);
  Remove();
  // The change is already on disk, so persist has nothing to write.
  room_.persist();
  EXPECT_FALSE(Written());
}

TEST_F(Persist, AFailedWriteIsTriedAgainWithTheNextChange) {
  Load(false);
  std::filesystem::create_directory(dir_.path() / kStateFile);  // the rename cannot replace it
  room_.record(Help());
  std::filesystem::remove(dir_.path() / kStateFile);
  // The failed write left the change pending, so persist writes it once the directory is gone.
  room_.persist();
  EXPECT_TRUE(Written());
}

TEST_F(Persist, HistoryKeepsTheNewestHundred) {
  Load(true);
  // 101 records push out the oldest, "0", leaving "1" to "100".
  for (int i = 0; i < 101; ++i) {
    Record r = Help();
    r.question = std::to_string(i);
    room_.record(r);
  }
  State st = loadState(dir_.path());
  ASSERT_EQ(st.history.size(), 100u);
  EXPECT_EQ(st.history.front().question, "1");
  EXPECT_EQ(st.history.back().question, "100");
}

TEST_F(Persist, ALongAnswerIsKeptCutAndTheFileStaysReadable) {
  Load(true);
  std::string wide;
  for (int i = 0; i < 6'000'000; ++i) wide += "长";  // 18 MB, more than the reader takes
  Record r = Help();
  r.kind = "ask";
  r.question = "讲个长故事";
  r.reply = wide;
  room_.record(r);
  // Reloading shows the reply stored cut, ending in kRecordCutMark, with the file still readable.
  State st = loadState(dir_.path());
  ASSERT_EQ(st.history.size(), 1u);
  EXPECT_EQ(st.history[0].question, "讲个长故事");
  EXPECT_TRUE(st.history[0].reply.starts_with("长长长"));
  EXPECT_TRUE(st.history[0].reply.ends_with(kRecordCutMark));
}

}  // namespace
}  // namespace th::chatai
