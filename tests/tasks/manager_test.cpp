/*
 * Tests the task manager. Ids are handed out as "t" plus a counter that starts at 1, and List
 * returns summaries newest first, each with its end state and result. Get finds a task only by its
 * exact id. New returns the task together with a stop token that is live but not yet triggered. A
 * threaded case checks that ids stay unique and leave no gaps while New and List run concurrently.
 */
#include "tasks/manager.h"

#include <gtest/gtest.h>

#include <thread>

namespace th::tasks {
namespace {

TEST(Manager, IdsCountFromT1AndListIsNewestFirst) {
  auto m = NewManager();
  auto a = m->New("一", {"s"});
  auto b = m->New("二", {});
  auto c = m->New("三", {"s", "t"});
  EXPECT_EQ(a.task->ID(), "t1");
  EXPECT_EQ(b.task->ID(), "t2");
  EXPECT_EQ(c.task->ID(), "t3");
  b.task->Finish("好了");

  auto list = m->List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "t3");
  EXPECT_EQ(list[1].id, "t2");
  EXPECT_EQ(list[2].id, "t1");
  EXPECT_EQ(list[1].title, "二");
  EXPECT_TRUE(list[1].ended);
  EXPECT_EQ(list[1].result, "好了");
  EXPECT_FALSE(list[0].ended);
}

TEST(Manager, GetFindsOnlyKnownIds) {
  auto m = NewManager();
  auto a = m->New("一", {});
  EXPECT_EQ(m->Get("t1"), a.task);
  // "t0" and "T1" show that ids match as exact strings, not by number or case, and an empty id
  // finds nothing.
  for (const char* id : {"t0", "t2", "1", "T1", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m->Get(id), nullptr);
  }
}

TEST(Manager, NewStartsWithPendingStepsAndALiveStopToken) {
  auto m = NewManager();
  auto n = m->New("下载 Java 21", {"下载", "解压"});
  EXPECT_TRUE(n.stop.stop_possible());
  EXPECT_FALSE(n.stop.stop_requested());
  auto s = n.task->Snapshot();
  ASSERT_EQ(s.steps.size(), 2u);
  EXPECT_EQ(s.steps[0].name, "下载");
  EXPECT_EQ(s.steps[0].status, kPending);
  EXPECT_EQ(s.steps[1].status, kPending);
  EXPECT_FALSE(s.ended);
}

TEST(Manager, ConcurrentNewAndListHandOutUniqueIds) {
  auto m = NewManager();
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto n = m->New("并发", {"a"});
        n.task->Logf("{}", i);
        m->List();
      }
    });
  }
  // Clearing the vector joins every jthread, so all 200 tasks exist before the final List.
  workers.clear();
  auto list = m->List();
  ASSERT_EQ(list.size(), 200u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Newest first with no gaps: index 0 is t200 and index 199 is t1.
    EXPECT_EQ(list[i].id, "t" + std::to_string(200 - i));
  }
}

}  // namespace
}  // namespace th::tasks
