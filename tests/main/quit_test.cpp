#include "main/quit.h"

#include <gtest/gtest.h>

#include <thread>

namespace th::main {
namespace {

TEST(QuitQueue, OneSlotDropsExtraRequests) {
  QuitQueue q;
  EXPECT_FALSE(q.TryTake());
  EXPECT_TRUE(q.TryPut());
  EXPECT_FALSE(q.TryPut());  // dropped: two requests end one wait
  q.Take();
  EXPECT_FALSE(q.TryTake());
}

TEST(QuitQueue, TakeWaitsForARequestFromAnotherThread) {
  QuitQueue q;
  std::thread t([&] { q.TryPut(); });
  q.Take();  // returns only once the request arrived
  t.join();
  EXPECT_FALSE(q.TryTake());
}

}  // namespace
}  // namespace th::main
