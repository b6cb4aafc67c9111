#include "procutil/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/free_memory.h"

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

// Drains a queue into (lines, gap records): the gap lines are told apart by their text.
struct Received {
  std::vector<std::string> lines;
  std::vector<std::string> gaps;
};
Received Read(LineQueue& q) {
  Received r;
  Chunks chunks;
  q.Take(&chunks);
  for (const std::string& line : Flatten(chunks)) {
    (line.starts_with("[Tarnhold] 控制台输出太快") ? r.gaps : r.lines).push_back(line);
  }
  return r;
}

TEST(Console, OverflowingSubscriberGetsOneGapRecordWithTheCountItMissed) {
  auto c = NewConsole();
  c->Append("before");
  Console::Subscription blocked = c->Subscribe();  // stalls, then reads
  Console::Subscription reader = c->Subscribe();
  const std::string pad(200, 'x');
  // More lines than the queue's bound holds, in batches of 100.
  const int total = (static_cast<int>(LineQueue::kMaxBytes / pad.size()) / 100 + 10) * 100;
  std::vector<std::string> got;
  for (int i = 0; i < total; i += 100) {
    std::vector<std::string> batch;
    for (int j = i; j < i + 100; ++j) batch.push_back(L(j) + pad);
    c->AppendBatch(std::move(batch));
    reader.queue->Drain(&got);  // keeps up
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(total));
  EXPECT_EQ(got.front(), L(0) + pad);
  EXPECT_EQ(got.back(), L(total - 1) + pad);

  // The stalled queue holds the lines that fitted, then one record of the rest.
  Received first = Read(*blocked.queue);
  ASSERT_GT(first.lines.size(), 0u);
  ASSERT_LT(first.lines.size(), static_cast<size_t>(total));
  for (size_t i = 0; i < first.lines.size(); ++i) ASSERT_EQ(first.lines[i], L(i) + pad);
  ASSERT_EQ(first.gaps, std::vector<std::string>{GapLine(total - first.lines.size())});
  EXPECT_EQ(GapLine(7), "[Tarnhold] 控制台输出太快，这里跳过了 7 行");
  EXPECT_EQ(Flatten(blocked.backlog), std::vector<std::string>{"before"});

  // Lines after the read arrive again, with no further record.
  c->Append("after");
  Received second = Read(*blocked.queue);
  EXPECT_EQ(second.lines, std::vector<std::string>{"after"});
  EXPECT_TRUE(second.gaps.empty());
  blocked.cancel();
  reader.cancel();
}

TEST(Console, GapRecordStandsWhereTheLinesWereMissed) {
  // Lines missed while full, then room again (the reader took one line): the record comes
  // after the lines queued before the overflow and before the lines queued after it.
  auto c = NewConsole();
  Console::Subscription sub = c->Subscribe();
  const std::string big(LineQueue::kMaxBytes / 2, 'b');
  c->Append(big + "1");
  c->Append(big + "2");  // does not fit: missed
  c->Append(big + "3");  // missed
  ASSERT_EQ(sub.queue->TryPop(), big + "1");
  c->Append("4");
  EXPECT_EQ(sub.queue->TryPop(), GapLine(2));
  EXPECT_EQ(sub.queue->TryPop(), "4");
  EXPECT_FALSE(sub.queue->TryPop().has_value());
  sub.cancel();
}

TEST(Console, ByteCapDropsOldestLinesAndKeepsTheNewest) {
  auto c = NewConsole();
  const std::string mib(1 << 20, 'm');
  for (int i = 0; i < 10; ++i) c->Append(std::to_string(i) + mib);
  std::vector<std::string> lines = c->Lines();
  size_t bytes = 0;
  for (const std::string& l : lines) bytes += l.size();
  EXPECT_LE(bytes, Console::kMaxBytes);
  ASSERT_EQ(lines.size(), 3u);  // three lines of 1 MiB and a byte fit in 4 MiB
  EXPECT_EQ(lines.front(), "7" + mib);
  EXPECT_EQ(lines.back(), "9" + mib);

  // A line larger than the cap is kept alone; small lines then push it out.
  c->Append(std::string(Console::kMaxBytes + 1, 'h'));
  EXPECT_EQ(c->Lines().size(), 1u);
  c->AppendBatch({"a", "b"});
  EXPECT_EQ(c->Lines(), (std::vector<std::string>{"a", "b"}));
}

TEST(Console, BlockKeepsEveryLineAsGivenEmptyOnesToo) {
  const std::vector<std::string> given = {"", "a", "", std::string("nul\0inside", 10), "中文", ""};
  LineBlock block;
  for (const std::string& line : given) block.Add(line);
  ASSERT_EQ(block.size(), given.size());
  EXPECT_EQ(block.bytes(), 1u + 10u + 6u);
  auto c = NewConsole();
  Console::Subscription sub = c->Subscribe();
  Chunk stored = c->AppendBlock(std::move(block));
  EXPECT_EQ(stored.size(), given.size());
  EXPECT_EQ(stored.front(), "");
  EXPECT_EQ(c->Lines(), given);
  std::vector<std::string> queued;
  sub.queue->Drain(&queued);
  EXPECT_EQ(queued, given);
  EXPECT_EQ(c->AppendBlock(LineBlock()).size(), 0u) << "an empty block adds nothing";
  EXPECT_EQ(c->Lines(), given);
  sub.cancel();
}

TEST(Console, LargeBlocksAreReusedEmptyOnlyAfterOthersRested) {
  // Blocks of an odd capacity, so that a reused one is told from a fresh one.
  static constexpr size_t kOdd = 150'000;
  auto filled = [] {
    LineBlock block = NewBlock(kOdd);
    EXPECT_GE(block.capacity(), kOdd);
    block.Add(std::string(1000, 'x'));
    block.Add("last");
    return block;
  };
  auto c = NewConsole();
  {
    Chunk kept = c->AppendBlock(filled());
    EXPECT_EQ(kept.front(), std::string(1000, 'x'));
  }
  // The console still holds that block; the next one is fresh.
  LineBlock fresh = NewBlock(100'000);
  EXPECT_TRUE(fresh.empty());
  EXPECT_LT(fresh.capacity(), kOdd);

  // 3000 more lines push every block out of the history; a dozen rest in the pool.
  for (int i = 0; i < 14; ++i) c->AppendBlock(filled());
  for (int i = 0; i < 3000; ++i) c->Append(L(i));
  LineBlock reused = NewBlock(100'000);
  EXPECT_TRUE(reused.empty()) << "a reused block brings none of its old lines";
  EXPECT_EQ(reused.bytes(), 0u);
  EXPECT_GE(reused.capacity(), kOdd);
  EXPECT_LE(reused.capacity(), 200'000u) << "never more than twice the room asked for";
  reused.Add("new");
  EXPECT_EQ(c->AppendBlock(std::move(reused)).front(), "new");

  // A small batch never takes a large block.
  EXPECT_LT(NewBlock(100).capacity(), size_t{16} << 10);

  // Blocks holding more than a few reads' worth are let go, not kept idle.
  static constexpr size_t kHuge = 400'000;
  for (int i = 0; i < 14; ++i) {
    LineBlock block = NewBlock(kHuge);
    block.Add("big");
    c->AppendBlock(std::move(block));
  }
  for (int i = 0; i < 3000; ++i) c->Append(L(i));
  EXPECT_LT(NewBlock(300'000).capacity(), kHuge);
}

TEST(Console, BlocksAreReusedAgainAfterTheRestingOnesWentBackToTheSystem) {
  static constexpr size_t kOdd = 150'000;
  auto c = NewConsole();
  // A flood's worth of blocks rests in the pool once 3000 lines pushed them out.
  auto flood = [&c] {
    for (int i = 0; i < 14; ++i) {
      LineBlock block = NewBlock(kOdd);
      block.Add("flood");
      c->AppendBlock(std::move(block));
    }
    for (int i = 0; i < 3000; ++i) c->Append(L(i));
  };
  flood();
  // The flood is over: its free memory goes back, the resting blocks with it.
  const int before = platform::FreeMemoryReturns();
  platform::ReturnFreeMemorySoon();
  for (int i = 0; i < 600 && platform::FreeMemoryReturns() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(platform::FreeMemoryReturns(), before);
  LineBlock fresh = NewBlock(100'000);
  EXPECT_LT(fresh.capacity(), kOdd) << "no block rests any more";

  // The next flood fills the pool again and its blocks are reused, empty.
  flood();
  LineBlock reused = NewBlock(100'000);
  EXPECT_GE(reused.capacity(), kOdd);
  EXPECT_TRUE(reused.empty());
  reused.Add("after");
  EXPECT_EQ(c->AppendBlock(std::move(reused)).front(), "after");
  EXPECT_EQ(c->Lines().back(), "after");
}

TEST(Console, BatchIsAppendedInOrderAndCountsAgainstTheLineCap) {
  auto c = NewConsole();
  Console::Subscription sub = c->Subscribe();
  std::vector<std::string> batch;
  for (int i = 1; i <= 3001; ++i) batch.push_back(L(i));
  c->AppendBatch(batch);
  std::vector<std::string> lines = c->Lines();
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines.front(), L(2));
  std::vector<std::string> queued;
  sub.queue->Drain(&queued);
  EXPECT_EQ(queued, batch);  // the subscriber gets every line of the batch
  sub.cancel();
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
  EXPECT_LE(sub.queue->Size(), 5000u);
  stalled.request_stop();
  stalled.join();
  sub.cancel();
}

// A reader waiting far longer than any test runs must be woken for lines that more
// lines were said to follow: once enough are queued, or when the writer says no more came.
TEST(Console, LinesWithMoreToFollowStillWakeTheWaitingReader) {
  using namespace std::chrono_literals;
  const std::string big(LineQueue::kWakeBytes, 'x');
  struct Case {
    const char* what;
    std::function<void(Console&)> append;
  };
  const std::vector<Case> cases = {
      {"a batch that fills the queue enough",
       [&](Console& c) {
         LineBlock small;
         small.Add("first");
         c.AppendBlock(std::move(small), true);
         LineBlock large;
         large.Add(big);
         c.AppendBlock(std::move(large), true);
       }},
      {"a batch with no more after it",
       [&](Console& c) {
         LineBlock small;
         small.Add("first");
         c.AppendBlock(std::move(small), true);
         c.WakeReaders();
       }},
  };
  for (const Case& tc : cases) {
    auto c = NewConsole();
    Console::Subscription sub = c->Subscribe();
    std::atomic<bool> taken{false};
    Chunks got;
    std::jthread reader([&] {
      // Without a wake-up this wait would last the whole minute.
      const auto start = std::chrono::steady_clock::now();
      while (!sub.queue->TakeFor(60s, &got)) {
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << tc.what;
      taken = true;
    });
    std::this_thread::sleep_for(50ms);  // the reader is most likely waiting by now
    tc.append(*c);
    reader.join();
    ASSERT_TRUE(taken) << tc.what;
    ASSERT_FALSE(got.empty()) << tc.what;
    EXPECT_EQ(got.front().front(), "first") << tc.what;
    sub.cancel();
  }
}

TEST(Console, SubscribeOnEmptyConsoleGetsFirstLineThroughQueue) {
  auto c = NewConsole();
  Console::Subscription sub = c->Subscribe();
  EXPECT_TRUE(sub.backlog.empty());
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
    std::vector<std::string> backlog = Flatten(sub.backlog);
    int next = backlog.empty() ? 0 : std::stoi(backlog.back()) + 1;
    for (size_t i = 0; i < backlog.size(); ++i) {
      ASSERT_EQ(std::stoi(backlog[i]), std::stoi(backlog[0]) + static_cast<int>(i));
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
