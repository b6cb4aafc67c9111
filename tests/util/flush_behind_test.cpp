#include "util/flush_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "util/thread_start.h"

namespace th::util {
namespace {

// A pipe cannot be committed to a disk: fdatasync on it fails with EINVAL, which shows
// whether a commit was made and that its failure is not lost.
TEST(FlushBehind, CommitsEveryStepAndKeepsTheFirstFailure) {
  struct Case {
    const char* what;
    std::vector<int64_t> writes;  // the file's end after each write
    int error;                    // what Finish reports
  };
  const Case cases[] = {
      {"less than a step asks for no commit", {100, 999}, 0},
      {"a step asks for one", {400, 1000}, EINVAL},
      {"a write at an earlier place moves nothing", {600, 500, 900}, 0},
      {"every step asks again and the failure stays", {1000, 2000, 3500}, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
      FlushBehind flusher(fds[1], 1000);
      for (int64_t end : c.writes) flusher.Wrote(end);
      EXPECT_EQ(flusher.Finish(), c.error);
      EXPECT_EQ(flusher.Finish(), c.error);  // asked again, after the thread ended
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Without a thread of its own the flusher commits nothing early; the writer's final fsync
// does it all, and the write goes on.
TEST(FlushBehind, WithoutAThreadTheFinalFsyncDoesTheWork) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    ThreadStartFailure failure;
    FlushBehind flusher(fds[1], 1000);
    flusher.Wrote(1000);
    flusher.Wrote(2500);
    EXPECT_EQ(flusher.Finish(), 0);
    EXPECT_EQ(failure.refused(), 1);  // asked once, then no more
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FlushBehind, AFileWrittenInStepsKeepsEveryByte) {
  testsupport::ScopedTempDir dir;
  const std::string path = (dir.path() / "archive.zip").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string all;
  {
    FlushBehind flusher(fd, 64 << 10);
    for (int i = 0; i < 40; ++i) {
      const std::string block(16 << 10, static_cast<char>('a' + i % 26));
      ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
      all += block;
      flusher.Wrote(static_cast<int64_t>(all.size()));
    }
    EXPECT_EQ(flusher.Finish(), 0);
  }
  ASSERT_EQ(::close(fd), 0);
  std::string read(all.size() + 1, '\0');
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t got = 0;
  for (ssize_t n; (n = ::read(fd, read.data() + got, read.size() - got)) > 0;) got += n;
  ::close(fd);
  read.resize(got);
  EXPECT_EQ(read, all);
}

}  // namespace
}  // namespace th::util
