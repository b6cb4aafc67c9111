#include "procutil/console.h"

#include <gtest/gtest.h>

#include <thread>

namespace th::procutil {
namespace {

std::string L(int i) { return "line " + std::to_string(i); }

std::vector<std::string> Drain(LineQueue& q) {
  std::vector<std::string> out;
  q.Drain(&out);
  return out;
}

TEST(Console, KeepsLast3000LinesAfter3001Appends) {
  auto c = NewConsole();
  for (int i = 1; i <= 3001; ++i) c->Append(L(i));
  std::vector<std::string> lines = c->Lines();
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines.front(), L(2));
  EXPECT_EQ(lines.back(), L(3001));
}

TEST(Console, StoresLinesExactlyAsGiven) {
  auto c = NewConsole();
  const std::vector<std::string> given = {"  padded\t", "two\nlines", "", "crlf\r\n",
                                          "[Tarnhold] 启动"};
  for (const std::string& s : given) c->Append(s);
  EXPECT_EQ(c->Lines(), given);
}

TEST(Console, BlockedSubscriberLosesLinesWhileOthersGetAll) {
  auto c = NewConsole();
  c->Append("before");
  Console::Subscription blocked = c->Subscribe();  // never reads
  Console::Subscription reader = c->Subscribe();
  std::vector<std::string> got;
  for (int i = 0; i < 1000; ++i) {
    c->Append(L(i));
    reader.queue->Drain(&got);  // keeps up
  }
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), L(0));
  EXPECT_EQ(got.back(), L(999));

  // The stalled queue holds the first 256 lines after it subscribed; the rest is lost for it.
  std::vector<std::string> stalled = Drain(*blocked.queue);
  ASSERT_EQ(stalled.size(), LineQueue::kCapacity);
  EXPECT_EQ(stalled.front(), L(0));
  EXPECT_EQ(stalled.back(), L(255));
  EXPECT_EQ(blocked.lines, std::vector<std::string>{"before"});
  // The buffer kept every line.
  EXPECT_EQ(c->Lines().size(), 1001u);
  blocked.cancel();
  reader.cancel();
}

TEST(Console, BlockedReaderThreadNeverDelaysAppend) {
  auto c = NewConsole();
  Console::Subscription sub = c->Subscribe();
  // A reader that takes one line and then stalls (holding no console lock).
  std::jthread stalled([&](std::stop_token stop) {
    EXPECT_TRUE(sub.queue->Pop(stop).has_value());
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int i = 0; i < 5000; ++i) c->Append(L(i));  // would hang if Append waited
  EXPECT_EQ(c->Lines().size(), 3000u);
  EXPECT_LE(sub.queue->Size(), LineQueue::kCapacity);
  stalled.request_stop();
  stalled.join();
  sub.cancel();
}

TEST(Console, SubscribeOnEmptyConsoleGetsFirstLineThroughQueue) {
  auto c = NewConsole();
  Console::Subscription sub = c->Subscribe();
  EXPECT_TRUE(sub.lines.empty());
  std::jthread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c->Append("first");
  });
  std::optional<std::string> line = sub.queue->PopFor(std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "first");
  sub.cancel();
}

TEST(Console, SnapshotAndQueueMeetWithoutGapOrRepeat) {
  // Subscribing while another thread appends: the copy ends right where the queue begins.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto c = NewConsole();
    std::jthread producer([&] {
      for (int i = 0; i < 2000; ++i) c->Append(std::to_string(i));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    Console::Subscription sub = c->Subscribe();
    producer.join();
    std::vector<std::string> queued = Drain(*sub.queue);
    int next = sub.lines.empty() ? 0 : std::stoi(sub.lines.back()) + 1;
    for (size_t i = 0; i < sub.lines.size(); ++i) {
      ASSERT_EQ(std::stoi(sub.lines[i]), std::stoi(sub.lines[0]) + static_cast<int>(i));
    }
    for (const std::string& s : queued) ASSERT_EQ(std::stoi(s), next++);
    sub.cancel();
  }
}

TEST(Console, CancelledSubscriberGetsNothingMoreAndQueueStaysOpen) {
  auto c = NewConsole();
  Console::Subscription sub = c->Subscribe();
  c->Append("kept");
  sub.cancel();
  sub.cancel();  // harmless
  c->Append("lost");
  EXPECT_EQ(Drain(*sub.queue), std::vector<std::string>{"kept"});
  // Nothing wakes a waiting reader after cancel: it stops on its own condition.
  EXPECT_FALSE(sub.queue->PopFor(std::chrono::milliseconds(20)).has_value());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(sub.queue->Pop(stop.get_token()).has_value());
}

TEST(Console, CancelAfterConsoleIsGoneIsHarmless) {
  Console::Subscription sub;
  {
    auto c = NewConsole();
    sub = c->Subscribe();
  }
  sub.cancel();
  EXPECT_EQ(sub.queue->Size(), 0u);
}

}  // namespace
}  // namespace th::procutil
