#include "events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace th::events {
namespace {

// Collects what a handler received and lets the test wait for a count.
class Recorder {
 public:
  void Add(const Event& e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  std::vector<Event> WaitFor(std::size_t n) {
    return WaitUntil([n](const std::vector<Event>& got) { return got.size() >= n; });
  }
  std::vector<Event> WaitUntil(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done(events_); });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A gate the handler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Bus, PublishWithoutSubscribersDoesNothing) {
  Recorder late;  // declared before the bus: it outlives the workers
  Bus bus;
  bus.Publish(kInstanceStart, {{"instance", "a"}});  // must neither block nor crash
  bus.Subscribe([&](const Event& e) { late.Add(e); });
  bus.Publish(kInstanceStop, {{"instance", "a"}});
  auto got = late.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, kInstanceStop);  // the earlier event was not delivered
}

// The threads of this process, counted in /proc.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Start-up subscribes several services; none of them costs a thread before its first
// event, and that first event is still delivered.
TEST(Bus, SubscriberGetsItsWorkerWithItsFirstEvent) {
  Recorder got;
  Bus bus;
  const std::size_t before = ThreadCount();
  bus.Subscribe([&](const Event& e) { got.Add(e); });
  bus.Subscribe([&](const Event& e) { got.Add(e); });
  EXPECT_EQ(ThreadCount(), before);
  bus.Publish(kInstanceStart, {{"instance", "a"}});
  auto events = got.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, kInstanceStart);
  EXPECT_EQ(events[1].type, kInstanceStart);
  EXPECT_EQ(ThreadCount(), before + 2);
}

TEST(Bus, EverySubscriberGetsEventsInOrderWithSharedData) {
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1000));
  Recorder a, b;
  Bus bus(clock);
  bus.Subscribe([&](const Event& e) { a.Add(e); });
  bus.Subscribe([&](const Event& e) { b.Add(e); });
  for (int i = 0; i < 50; ++i)
    bus.Publish(kPlayerJoin, {{"instance", "s"}, {"player", std::to_string(i)}});
  auto got_a = a.WaitFor(50);
  auto got_b = b.WaitFor(50);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got_a[i].Data()["player"], std::to_string(i));
    EXPECT_EQ(got_a[i].time, clock.Now());
    // One data object is handed to every subscriber.
    EXPECT_EQ(got_a[i].data.get(), got_b[i].data.get());
  }
}

TEST(Bus, BlockedSubscriberKeepsTheNewestEventsInOrder) {
  Recorder fast;
  Gate gate;
  Recorder slow;
  std::promise<void> first_taken;
  std::atomic<bool> signalled{false};
  Bus bus;
  bus.Subscribe([&](const Event& e) {
    if (!signalled.exchange(true)) {
      first_taken.set_value();
      gate.Wait();
    }
    slow.Add(e);
  });
  bus.Subscribe([&](const Event& e) { fast.Add(e); });

  bus.Publish("n", {{"i", 0}});
  first_taken.get_future().wait();  // the slow worker now holds event 0 and is blocked
  // 1000 more events while it is blocked: publishing finishes although nothing drains.
  for (int i = 1; i <= 1000; ++i) bus.Publish("n", {{"i", i}});
  // The other subscriber is not held back: it reaches the last event while the slow
  // one is still blocked.
  fast.WaitUntil(
      [](const std::vector<Event>& got) { return !got.empty() && got.back().Data()["i"] == 1000; });
  gate.Open();

  auto got = slow.WaitFor(1 + kQueueSize);
  ASSERT_EQ(got.size(), 1 + kQueueSize);
  EXPECT_EQ(got[0].Data()["i"], 0);
  for (std::size_t k = 0; k < kQueueSize; ++k) {
    EXPECT_EQ(got[1 + k].Data()["i"], 1000 - int(kQueueSize) + 1 + int(k));
  }
}

TEST(Bus, SmallQueueDropsTheOldestFirst) {
  Gate gate;
  Recorder rec;
  std::promise<void> first_taken;
  Bus bus(util::WallClock(), 3);
  bus.Subscribe([&](const Event& e) {
    if (e.Data()["i"] == 0) {
      first_taken.set_value();
      gate.Wait();
    }
    rec.Add(e);
  });
  bus.Publish("n", {{"i", 0}});
  first_taken.get_future().wait();
  for (int i = 1; i <= 5; ++i) bus.Publish("n", {{"i", i}});
  gate.Open();
  auto got = rec.WaitFor(4);
  std::vector<int> seen;
  for (const auto& e : got) seen.push_back(e.Data()["i"].get<int>());
  EXPECT_EQ(seen, (std::vector<int>{0, 3, 4, 5}));
}

TEST(Bus, PublishFromInsideAHandlerReachesOtherSubscribers) {
  Recorder rec;
  Bus bus;
  bus.Subscribe([&](const Event& e) {
    if (e.type == kInstanceCrash) bus.Publish(kTunnelDown, {{"tunnel", "t"}});
  });
  bus.Subscribe([&](const Event& e) { rec.Add(e); });
  bus.Publish(kInstanceCrash, {{"instance", "a"}});
  auto got = rec.WaitFor(2);
  // The nested publish may reach this queue before the outer one does.
  std::set<std::string> types = {got[0].type, got[1].type};
  EXPECT_EQ(types, (std::set<std::string>{kInstanceCrash, kTunnelDown}));
}

TEST(Bus, DestructionStopsAWaitingHandler) {
  std::atomic<bool> stopped{false};
  std::promise<void> entered;
  {
    Bus bus;
    bus.Subscribe([&](const Event&, std::stop_token stop) {
      entered.set_value();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });  // waits until the bus goes away
      stopped = stop.stop_requested();
    });
    bus.Publish("x", nullptr);
    entered.get_future().wait();
  }
  EXPECT_TRUE(stopped);
}

TEST(Bus, NullDataIsPublishedAsAnEmptyObject) {
  Recorder rec;
  Bus bus;
  bus.Subscribe([&](const Event& e) { rec.Add(e); });
  bus.Publish("x", nullptr);
  auto got = rec.WaitFor(1);
  EXPECT_EQ(util::Dump(ToJson(got[0])).substr(0, 14), R"({"type":"x","t)");
  EXPECT_TRUE(got[0].Data().is_object());
  EXPECT_TRUE(got[0].Data().empty());
}

}  // namespace
}  // namespace th::events
