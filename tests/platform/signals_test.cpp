/*
 * Checks that DeliverInterrupts routes both SIGINT and SIGTERM to the installed callback, that
 * installing a second callback replaces the first, and that an empty callback can be installed at
 * the end. Each step waits up to five seconds on a shared mutex and condition variable for what
 * the callbacks record.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace th::platform {
namespace {

TEST(Signals, InterruptAndTerminateReachTheCallback) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  ASSERT_TRUE(DeliverInterrupts([&] {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  }));
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGTERM), 0);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 2; }));
  lock.unlock();
  // A new callback replaces the old one.
  bool replaced = false;
  ASSERT_TRUE(DeliverInterrupts([&] {
    std::lock_guard l(mu);
    replaced = true;
    cv.notify_all();
  }));
  ASSERT_EQ(::raise(SIGINT), 0);
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return replaced; }));
  // The first callback must no longer run, so its count stays at the two signals raised before the
  // swap.
  EXPECT_EQ(calls, 2);
  lock.unlock();
  ASSERT_TRUE(DeliverInterrupts({}));
}

}  // namespace
}  // namespace th::platform
