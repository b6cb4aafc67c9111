// The edges of the service's and the link client's life: the last owner letting go on
// the notify pump, and threads that the system will not start.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "json_text.h"
#include "service_fixture.h"
#include "util/thread_start.h"

namespace th::companion {
namespace {

using namespace testing;

// A one-way signal between threads.
class Signal {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Sets its signal when destroyed: held by a service's dependencies, it tells that the
// service's destructor has run to its end.
struct Sentinel {
  std::shared_ptr<Signal> gone;
  ~Sentinel() { gone->Set(); }
};

const std::string kRefused = util::ThreadStartError().message();

class LifetimeTest : public ServiceTest {
 protected:
  void Configure(Deps& d) override {
    auto sentinel = std::make_shared<Sentinel>(Sentinel{gone_});
    d.Logf = [sentinel](const std::string&) {};
    // A receiver that, as the application's does, holds the owner of the service only
    // weakly and takes it for the time it tells a player.
    d.OnFinish = [this](const Finished&) {
      if (auto owner = weak_.lock()) {
        telling_->Set();
        told_->Wait();
      }
    };
  }
  size_t ConsoleCount(const std::string& part) {
    size_t n = 0;
    for (const auto& line : insts_->Lines("neo")) n += line.find(part) != std::string::npos;
    return n;
  }
  // The server runs and the service is asked for its link, without the event bus.
  void RunDirectly() {
    svc_->BeforeStart("neo");
    insts_->Set("neo", "running");
    svc_->ensure("neo");
  }

  std::shared_ptr<Signal> gone_ = std::make_shared<Signal>();
  std::shared_ptr<Signal> telling_ = std::make_shared<Signal>();
  std::shared_ptr<Signal> told_ = std::make_shared<Signal>();
  std::weak_ptr<Service> weak_;
};

// The shape of the application: a finished task is told through a receiver that holds
// the service's owner weakly, and the owner lets go while the player is being told.
TEST_F(LifetimeTest, TheLastOwnerMayLetGoWhileAFinishedTaskIsTold) {
  fake_->EditScript([](testsupport::FakeScript& s) {
    s.welcome["companions"] = J(R"([{"id":1,"name":"小方","owner":"Steve"}])");
    s.task_after = 10ms;
  });
  Run();
  ASSERT_TRUE(Live());
  weak_ = svc_;
  auto got = svc_->Act({}, "neo", "follow", J(R"({"player":"Steve"})"), {.Player = "Steve"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(telling_->Wait());
  svc_.reset();
  told_->Set();
  EXPECT_TRUE(gone_->Wait());
  EXPECT_TRUE(Eventually([&] { return fake_->Received(kEnd).size() == 1; }));
}

// A notice that holds the last owner itself ends the service when the pump lets go of it.
TEST_F(LifetimeTest, TheLastOwnerMayBeANoticeOfItsOwnPump) {
  auto running = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  ASSERT_TRUE(svc_->notifyLater([owner = svc_, running, release] {
    running->Set();
    release->Wait();
  }));
  ASSERT_TRUE(running->Wait());
  svc_.reset();
  release->Set();
  EXPECT_TRUE(gone_->Wait());
}

TEST_F(LifetimeTest, ShutdownAllWaitsForTheRunningNoticeAndDropsLaterOnes) {
  auto running = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(svc_->notifyLater([running, release, &finished] {
    running->Set();
    release->Wait();
    finished = true;
  }));
  ASSERT_TRUE(running->Wait());
  std::thread releaser([release] { release->Set(); });
  ShutdownAll("Tarnhold 已退出");
  releaser.join();
  // The end of the process returns once the notice that ran has ended; none comes after.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(svc_->notifyLater([] {}));
}

TEST_F(LifetimeTest, APumpThatCannotStartDropsOnlyItsNotice) {
  {
    util::ThreadStartFailure failure(0);
    EXPECT_FALSE(svc_->notifyLater([] {}));
  }
  auto ran = std::make_shared<Signal>();
  EXPECT_TRUE(svc_->notifyLater([ran] { ran->Set(); }));
  EXPECT_TRUE(ran->Wait());
}

// Which start the system refuses: the link's own thread, its client's, or the reader of a
// live link. Each fails only that link, with the reason on the console or in the event
// list, and the link comes up once threads start again.
TEST_F(LifetimeTest, ALinkWhoseThreadCannotStartFailsAloneAndComesUpLater) {
  struct Case {
    int allowed;  // starts the system allows before it refuses
    std::string told;
  } cases[] = {
      {0, "[Tarnhold] 伙伴：连不上伙伴模组：" + kRefused},
      {1, "[Tarnhold] 伙伴：连不上伙伴模组：" + kRefused},
      {2, "warn disconnected 和伙伴模组的连接断开了：读不了伙伴模组发来的消息：" + kRefused +
              "（伙伴和任务还在游戏里，会自动重连）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    const size_t before = ConsoleCount(c.told);
    auto told = [&] {
      for (const auto& e : EventTexts()) {
        if (e == c.told) return true;
      }
      return ConsoleCount(c.told) > before;
    };
    {
      util::ThreadStartFailure failure(c.allowed);
      RunDirectly();
      EXPECT_TRUE(Eventually(told));
      EXPECT_FALSE(svc_->Live("neo"));
    }
    if (c.allowed == 1) EXPECT_EQ(ConsoleCount(c.told), before + 1);  // once, however often tried
    // The link's own thread that never ran leaves no link: the next look opens one.
    if (c.allowed == 0) svc_->ensure("neo");
    EXPECT_TRUE(Live());
    svc_->drop("neo", "服务器已停止", true);
    insts_->Set("neo", "stopped");
    EXPECT_FALSE(svc_->LinkState("neo"));
  }
}

// The mod closes for its server, and the thread that puts the link away cannot start:
// the halted link stays until the server's stop drops it, which does not wait for ever.
TEST_F(LifetimeTest, AnOrderlyCloseWhoseThreadCannotStartEndsWithTheServersStop) {
  Run();
  ASSERT_TRUE(Live());
  {
    util::ThreadStartFailure failure(0);
    ASSERT_TRUE(fake_->End("服务器正在关闭"));
    EXPECT_TRUE(Eventually([&] { return ConsoleCount(kRefused) == 1; }));
  }
  EXPECT_TRUE(Eventually([&] {
    auto s = svc_->LinkState("neo");
    return s && s->phase == Phase::kStopped;
  }));
  svc_->drop("neo", "服务器已停止", true);
  EXPECT_FALSE(svc_->LinkState("neo"));
  EXPECT_EQ(fake_->Welcomed(), 1);
}

TEST_F(ClientTest, AClientWhoseThreadCannotStartIsAnError) {
  util::ThreadStartFailure failure(0);
  auto c = Client::Start(Opts());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), kRefused);
}

}  // namespace
}  // namespace th::companion
