#include "util/deadline.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/thread_start.h"

namespace th::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitAny, WakesForAnyTokenOrTheTime) {
  std::stop_source a, b;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    b.request_stop();
  });
  EXPECT_TRUE(WaitAny({a.get_token(), b.get_token()}));  // no time limit: only b ends it
  stopper.join();
  EXPECT_TRUE(WaitAny({a.get_token(), b.get_token()}, Clock::now() + 10s));  // already stopped
  std::stop_source c;
  EXPECT_FALSE(WaitAny({c.get_token(), std::stop_token()}, Clock::now() + 20ms));
}

// Without its timer a deadline could not end the work on time, so it ends it at once and
// says why; with threads again it runs to its limit.
TEST(Deadline, WithoutATimerTheWorkEndsAtOnce) {
  {
    ThreadStartFailure failure;
    Deadline limit({}, 1h);
    EXPECT_TRUE(limit.token().stop_requested());
    ASSERT_FALSE(limit.started());
    EXPECT_EQ(limit.started().error().message(), ThreadStartError().message());
  }
  Deadline limit({}, 1h);
  EXPECT_FALSE(limit.token().stop_requested());
  EXPECT_TRUE(limit.started());
  Deadline short_limit({}, 10ms);
  EXPECT_TRUE(WaitAny({short_limit.token()}, Clock::now() + 60s));
}

}  // namespace
}  // namespace th::util
