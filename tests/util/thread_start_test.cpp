#include "util/thread_start.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>

namespace th::util {
namespace {

TEST(ThreadStart, StartsAndRunsWhileTheSystemGivesThreads) {
  std::atomic<int> ran{0};
  Result<std::thread> t = StartThread([&ran](int add) { ran += add; }, 2);
  ASSERT_TRUE(t.ok());
  t->join();
  Result<std::jthread> j = StartJThread([&ran](std::stop_token) { ran += 3; });
  ASSERT_TRUE(j.ok());
  j->join();
  EXPECT_EQ(ran.load(), 5);
}

TEST(ThreadStart, TheTestFailureRefusesAfterTheAllowedStartsAndEndsWithItsScope) {
  std::atomic<int> ran{0};
  {
    ThreadStartFailure failure(1);
    Result<std::thread> first = StartThread([&ran] { ++ran; });
    ASSERT_TRUE(first.ok());
    first->join();
    Result<std::jthread> second = StartJThread([&ran] { ++ran; });
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), ThreadStartError().message());
    Status detached = StartDetached([&ran] { ++ran; });
    EXPECT_FALSE(detached.ok());
    EXPECT_EQ(failure.refused(), 2);
  }
  EXPECT_EQ(ran.load(), 1);
  Result<std::thread> after = StartThread([&ran] { ++ran; });
  ASSERT_TRUE(after.ok());
  after->join();
  EXPECT_EQ(ran.load(), 2);
}

// Work shared out over threads gets done on the threads to be had, the caller's at least.
TEST(ThreadStart, RunOnThreadsGoesOnWithTheThreadsItGets) {
  struct Case {
    size_t threads;
    int allowed;  // -1: no limit
    int runs;     // how many times the work ran
  } cases[] = {
      {0, -1, 0}, {1, -1, 1}, {4, -1, 4}, {4, 0, 1}, {4, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.allowed << " allowed");
    std::optional<ThreadStartFailure> failure;
    if (c.allowed >= 0) failure.emplace(c.allowed);
    std::atomic<int> runs{0}, items{0};
    std::atomic<int> next{0};
    util::RunOnThreads(c.threads, [&] {
      ++runs;
      while (next++ < 100) ++items;
    });
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_EQ(items.load(), c.threads == 0 ? 0 : 100);
  }
}

// The real limit: a child that gives itself a task limit of one (as an unprivileged
// user, since root is exempt from it) is refused its next thread by the system, and
// reports that as a value instead of ending.
TEST(ThreadStart, TheSystemsTaskLimitIsAFailureNotAnEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user the limit binds";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit one{1, 1};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) _exit(11);
    Result<std::thread> t = StartThread([] {});
    if (t.ok()) {
      t->join();
      _exit(12);  // the limit did not bind: another process of that user counts
    }
    _exit(t.error().message() == ThreadStartError().message() ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal: " << status;
  if (WEXITSTATUS(status) == 12) GTEST_SKIP() << "user 65534 runs other processes here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace th::util
