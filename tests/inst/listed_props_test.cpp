#include "inst/listed_props.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "inst/temp_dir.h"
#include "util/files.h"

namespace th::inst {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;
using Clock = ListedPropsCache::SteadyClock;

// Sets the file's access and modification times.
void SetTime(const std::filesystem::path& p, timespec t) {
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Sets the file's modification time to a fixed moment long past, so that its stamp is
// settled (a stamp younger than the clock's step is read again on every look).
void SetOldTime(const std::filesystem::path& p) { SetTime(p, {1'600'000'000, 0}); }

// "server.properties" in `dir` with `text` and a settled stamp.
std::filesystem::path SettledFile(const TempDir& dir, std::string_view text) {
  auto file = dir.Write("server.properties", text);
  SetOldTime(file);
  return file;
}

TEST(ListedProps, ReadsBothViewsOfTheFile) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    std::string motd;
    std::optional<std::string> max_players;
    int port;
  };
  const Case cases[] = {
      {"no file", nullptr, "", std::nullopt, 25565},
      {"editor values", "motd=A \\u4e2d\nmax-players= 8 \nserver-port=25570\n", "A 中", "8", 25570},
      // The game reads ":" as a separator and the last duplicate; the editor does not.
      {"game's port", "server-port=1\nserver-port:25571\n", "", std::nullopt, 25571},
      {"bad port", "server-port=x\n", "", std::nullopt, 25565},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text != nullptr) dir.Write("server.properties", c.text);
    ListedPropsCache cache;
    ListedProps got = cache.Get(dir / "server.properties");
    EXPECT_EQ(got.motd, c.motd);
    EXPECT_EQ(got.max_players, c.max_players);
    EXPECT_EQ(got.port, c.port);
  }
}

// One cache over "server.properties" in a folder of its own; times count from t0_.
class ListedPropsLooks : public ::testing::Test {
 protected:
  // Writes the file with a settled stamp and looks at it at t0_.
  std::string FirstLook(std::string_view text) {
    file_ = SettledFile(dir_, text);
    return MotdAfter(0ms);
  }
  std::string MotdAfter(std::chrono::milliseconds after) {
    return cache_.Get(file_, t0_ + after).motd;
  }

  TempDir dir_;
  std::filesystem::path file_;
  ListedPropsCache cache_;
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(ListedPropsLooks, AtAnOutsideChangeOnlyAfterASecond) {
  EXPECT_EQ(FirstLook("motd=one\n"), "one");
  // Replaced by another program (the game, an editor): a new file, a new stamp.
  dir_.Write("server.properties.new", "motd=two\n");
  std::filesystem::rename(dir_ / "server.properties.new", file_);
  EXPECT_EQ(MotdAfter(500ms), "one");
  EXPECT_EQ(MotdAfter(1000ms), "two");
}

TEST_F(ListedPropsLooks, AndReadsAgainOnlyWhenTheStampChanged) {
  EXPECT_EQ(FirstLook("motd=aaa\n"), "aaa");
  // The same size, rewritten in place and given its old time back: the same stamp, so
  // the file is not read again.
  dir_.Write("server.properties", "motd=bbb\n");
  SetOldTime(file_);
  EXPECT_EQ(MotdAfter(2000ms), "aaa");
  // A new modification time is seen.
  SetTime(file_, {1'600'000'100, 0});
  EXPECT_EQ(MotdAfter(4000ms), "bbb");
}

TEST_F(ListedPropsLooks, AndReadsAFileChangedJustNowAgainEvenWithTheSameStamp) {
  file_ = dir_.Write("server.properties", "motd=aaa\n");
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  EXPECT_EQ(MotdAfter(0ms), "aaa");
  // Rewritten within the clock's step: the stamp may not change at all.
  dir_.Write("server.properties", "motd=bbb\n");
  SetTime(file_, before.st_mtim);
  EXPECT_EQ(MotdAfter(1000ms), "bbb");
}

TEST_F(ListedPropsLooks, AtOnceAfterThisProgramWroteAFile) {
  EXPECT_EQ(FirstLook("motd=one\n"), "one");
  ASSERT_TRUE(util::WriteFileAtomic(file_, "motd=two\nserver-port=25580\n"));
  ListedProps got = cache_.Get(file_, t0_ + 1ms);
  EXPECT_EQ(got.motd, "two");
  EXPECT_EQ(got.port, 25580);
  ASSERT_TRUE(util::WriteFile(file_, "motd=three\n"));
  EXPECT_EQ(MotdAfter(2ms), "three");
}

TEST_F(ListedPropsLooks, GenerationMovesOnlyWhenTheValuesChange) {
  EXPECT_EQ(FirstLook("motd=one\n"), "one");
  const uint64_t first = cache_.Generation(file_, t0_);
  EXPECT_NE(first, 0u);
  uint64_t with_values = 0;
  EXPECT_EQ(cache_.Get(file_, &with_values, t0_ + 1ms).motd, "one");
  EXPECT_EQ(with_values, first);

  // Read again (this program wrote a file), the same values: the same generation.
  ASSERT_TRUE(util::WriteFileAtomic(file_, "# rewritten\nmotd=one\n"));
  EXPECT_EQ(cache_.Generation(file_, t0_ + 2ms), first);

  // Each kind of value the list shows moves it on.
  struct Step {
    const char* text;
  };
  const Step steps[] = {{"motd=two\n"}, {"motd=two\nmax-players=8\n"},
                        {"motd=two\nmax-players=8\nserver-port=25570\n"}};
  uint64_t last = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    ASSERT_TRUE(util::WriteFileAtomic(file_, step.text));
    const uint64_t now = cache_.Generation(file_, t0_ + 3ms);
    EXPECT_NE(now, last);
    last = now;
  }
  // A file that went away gives the defaults: that is a change too.
  std::filesystem::remove(file_);
  EXPECT_NE(cache_.Generation(file_, t0_ + 2000ms), last);
}

}  // namespace
}  // namespace th::inst
