// The lock of a data root and the record through which a second start finds the
// program that holds it.
#include "app/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::app {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedTempDir;

class RunLockTest : public ::testing::Test {
 protected:
  std::string root() const { return (dir_.path() / "root").string(); }

  ScopedTempDir dir_;
};

TEST_F(RunLockTest, OneHolderAtATimeAndTheLockFileOnly) {
  fs::create_directories(root());
  auto first = HoldRunLock(root());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  // Another open of the file is another holder, even in this process.
  auto second = HoldRunLock(root());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    made.push_back(fs::relative(e.path(), root()).string());
  }
  std::ranges::sort(made);
  EXPECT_EQ(made, (std::vector<std::string>{"data", "data/running.lock"}));
  // The descriptor ends with an exec: started programs never keep the lock.
  bool cloexec = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != RunLockPath(root())) continue;
    const int fd = std::stoi(e.path().filename().string());
    cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
  }
  EXPECT_TRUE(cloexec);
}

TEST_F(RunLockTest, ALockFileThatIsALinkIsNotFollowed) {
  fs::create_directories(fs::path(root()) / "data");
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_symlink(elsewhere, RunLockPath(root()));
  EXPECT_FALSE(HoldRunLock(root()));
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(RunLockTest, TheRecordIsTheProcessThePortAndWhetherItOpensItsPage) {
  const std::string text = EncodeRunRecord(4242, 27333, false);
  EXPECT_EQ(text,
            "{\n  \"v\": 1,\n  \"pid\": 4242,\n  \"port\": 27333,\n  \"opensPage\": false\n}");
  auto back = DecodeRunRecord(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->port, 27333);
  EXPECT_FALSE(back->opens_page);
  EXPECT_TRUE(DecodeRunRecord(EncodeRunRecord(4242, 27333, true))->opens_page);
  // A record written before the program said so: it opens its page.
  EXPECT_TRUE(DecodeRunRecord("{\"pid\":1,\"port\":80}")->opens_page);
}

TEST_F(RunLockTest, TextsThatAreNoRecord) {
  for (const std::string& text : std::vector<std::string>{
           "", "[]", "{}", "{\"pid\":1}", "{\"pid\":1,\"port\":70000}", "{\"pid\":-1,\"port\":80}",
           "{\"pid\":\"1\",\"port\":80}", "{\"pid\":1,\"port\":80,\"opensPage\":1}",
           "{\"pid\":1,\"port\":80,\"x\":[[[[[[[[1]]]]]]]]}",
           "{\"pid\":1,\"port\":80" + std::string(5000, ' ') + "}", "{broken"}) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_FALSE(DecodeRunRecord(text));
  }
}

TEST_F(RunLockTest, TheRecordCountsOnlyWhileItsProcessHoldsTheLockFile) {
  fs::create_directories(root());
  // No record yet.
  EXPECT_FALSE(ReadRunRecord(root()));
  ASSERT_TRUE(HoldRunLock(root()).value_or(false));
  ASSERT_TRUE(WriteRunRecord(root(), 31000));
  EXPECT_EQ(fs::status(RunRecordPath(root())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto got = ReadRunRecord(root());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, ::getpid());
  EXPECT_EQ(got->port, 31000);

  // A record left by a program that was killed names a process without the lock file.
  pid_t other = -1;
  char sleep_path[] = "/bin/sleep";
  char arg[] = "60";
  char* argv[] = {sleep_path, arg, nullptr};
  ASSERT_EQ(::posix_spawn(&other, sleep_path, nullptr, nullptr, argv, nullptr), 0);
  ASSERT_TRUE(util::WriteFileAtomic(RunRecordPath(root()), EncodeRunRecord(other, 31001)));
  EXPECT_FALSE(ReadRunRecord(root()));
  // Nor is it this process's to remove.
  RemoveRunRecord(root());
  EXPECT_TRUE(fs::exists(RunRecordPath(root())));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  ASSERT_TRUE(WriteRunRecord(root(), 31000));
  RemoveRunRecord(root());
  EXPECT_FALSE(fs::exists(RunRecordPath(root())));
}

}  // namespace
}  // namespace th::app
