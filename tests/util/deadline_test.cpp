#include "util/deadline.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace th::util
