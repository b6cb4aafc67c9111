// The companion service with fake instances, its own event bus and the fake mod: links
// that follow the servers, the start hook's ports, the event list and the notify pump.
#include "companion/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "bridge/config.h"
#include "bridge/props.h"
#include "events/bus.h"
#include "events/event.h"
#include "service_fixture.h"
#include "util/files.h"

namespace th::companion {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The event text the service records when the fake mod greets it with its default script.
const std::string kConnected =
    "info connected 连上了伙伴模组 0.3.0（PlayerEngine 1.0.5），现有 0 个伙伴";

TEST_F(ServiceTest, AStartedServerGetsALinkThatTheStopDrops) {
  Run();
  ASSERT_TRUE(Live());
  EXPECT_EQ(EventTexts(), std::vector<std::string>{kConnected});
  auto live = svc_->Live("neo");
  EXPECT_EQ(live->ops.size(), 10u);

  // The status is set to stopped with PID 0 before the stop event. The end message carries the
  // stop reason, and the event list outlives the link.
  insts_->Set("neo", "stopped", 0);
  Publish(events::kInstanceStop, "neo");
  ASSERT_TRUE(Eventually([&] { return !svc_->LinkState("neo"); }));
  ASSERT_TRUE(Eventually([&] { return fake_->Received(kEnd).size() == 1; }));
  EXPECT_EQ(fake_->Received(kEnd)[0].payload, "服务器已停止");
  EXPECT_FALSE(svc_->Live("neo"));
  EXPECT_EQ(EventTexts(), std::vector<std::string>{kConnected});  // the list stays
}

// A missing, empty or non-string instance field creates no link, and neither does an event type
// the service does not follow. The sleep gives a link started by mistake time to connect.
TEST_F(ServiceTest, EventsWithoutAnInstanceTextChangeNothing) {
  insts_->Set("neo", "running");
  bus_.Publish(events::kInstanceStart, Json::object());
  bus_.Publish(events::kInstanceStart, Json{{"instance", ""}});
  bus_.Publish(events::kInstanceStart, Json{{"instance", 5}});
  bus_.Publish("player.join", Json{{"instance", "neo"}});
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(svc_->LinkState("neo"));
  EXPECT_EQ(fake_->Accepted(), 0);
}

TEST_F(ServiceTest, NoLinkAndNoRewriteWithoutAnEnabledFile) {
  // Two cases: a file that turns the companion off, and no file at all. In both the hook must
  // leave the file as it was (an absent file reads as "" through value_or) and make no link.
  for (std::string file : {std::string("enabled=false\nport=1\n"), std::string()}) {
    SCOPED_TRACE(file);
    if (file.empty()) {
      fs::remove(ConfigPath(dir_.path()));
    } else {
      WriteConfig(file);
    }
    Run();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(svc_->LinkState("neo"));
    EXPECT_EQ(util::ReadFile(ConfigPath(dir_.path())).value_or(""), file);
    // Back to stopped so that the second round's Run starts from the same state.
    insts_->Set("neo", "stopped", 0);
  }
  EXPECT_EQ(fake_->Accepted(), 0);
}

TEST_F(ServiceTest, ASecondStartNudgesTheExistingLink) {
  Run();
  ASSERT_TRUE(Live());
  Publish(events::kInstanceStart, "neo");
  Publish(events::kInstanceStart, "neo");
  std::this_thread::sleep_for(200ms);
  // The extra start events reuse the live link: there is still one accepted connection and one
  // connect.
  EXPECT_EQ(fake_->Accepted(), 1);
  EXPECT_EQ(svc_->LinkState("neo")->Connects, 1);
}

TEST_F(ServiceTest, ACrashWhileStartingEndsTheWaitingLinkAndResetsTheRoom) {
  svc_->BeforeStart("neo");
  insts_->Set("neo", "starting");
  const int asked = insts_->Asked("neo");
  Publish(events::kInstanceStart, "neo");
  // The link's thread looks at the server again and again while it starts.
  ASSERT_TRUE(Eventually([&] { return insts_->Asked("neo") >= asked + 3; }));
  insts_->Set("neo", "stopped", 0);
  Publish(events::kInstanceCrash, "neo");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(svc_->LinkState("neo"));
  EXPECT_EQ(fake_->Accepted(), 0);
  // A server that is gone ends a waiting link quietly too.
  insts_->Set("neo", "starting");
  Publish(events::kInstanceStart, "neo");
  // Once the server is removed, Info fails for it, and the waiting link ends without connecting.
  insts_->Remove("neo");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake_->Accepted(), 0);
}

TEST_F(ServiceTest, OneConnectedEventPerGreetingAfterAResetOrALoss) {
  Run();
  ASSERT_TRUE(Live());
  // The loss adds a warning "disconnected", and the automatic reconnect adds a second "connected",
  // so the list holds 3 events.
  fake_->Drop();
  ASSERT_TRUE(Eventually([&] { return svc_->Events("neo").size() == 3; }));
  auto texts = EventTexts();
  EXPECT_EQ(texts[0], kConnected);
  EXPECT_EQ(texts[1],
            "warn disconnected "
            "和伙伴模组的连接断开了：伙伴模组关闭了连接（伙伴和任务还在游戏里，会自动重连）");
  EXPECT_EQ(texts[2], kConnected);
  // A link dropped without a reset finds the greeting recorded and no loss: no event.
  svc_->Shutdown("Tarnhold 已退出");
  ASSERT_TRUE(Eventually([&] { return fake_->Received(kEnd).size() == 1; }));
  EXPECT_EQ(fake_->Received(kEnd)[0].payload, "Tarnhold 已退出");
  Publish(events::kInstanceStart, "neo");
  // The count of greetings includes the first link, the reconnect after the drop and the new link
  // after Shutdown.
  ASSERT_TRUE(Eventually([&] { return fake_->Welcomed() == 3; }));
  ASSERT_TRUE(Live());
  EXPECT_EQ(svc_->Events("neo").size(), 3u);
}

TEST_F(ServiceTest, TheModClosingForTheServerIsOrderlyAndFinal) {
  Run();
  ASSERT_TRUE(Live());
  // An end message with the server-closing reason removes the link and records an info event
  // rather than a warning.
  ASSERT_TRUE(fake_->End("服务器正在关闭"));
  ASSERT_TRUE(Eventually([&] { return !svc_->LinkState("neo"); }));
  EXPECT_EQ(EventTexts().back(),
            "info disconnected "
            "服务器正在关闭，和伙伴模组的连接断开了（伙伴留在存档里，下次开服自动接管）");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake_->Welcomed(), 1);  // no reconnect
}

TEST_F(ServiceTest, ALossWhileTheServerStopsIsOrderly) {
  Run();
  ASSERT_TRUE(Live());
  insts_->Set("neo", "stopping");
  // While the status is "stopping", a plain drop counts as the same orderly close: no warning and
  // no reconnect.
  fake_->Drop();
  ASSERT_TRUE(Eventually([&] { return !svc_->LinkState("neo"); }));
  EXPECT_EQ(EventTexts().back(),
            "info disconnected "
            "服务器正在关闭，和伙伴模组的连接断开了（伙伴留在存档里，下次开服自动接管）");
  EXPECT_EQ(fake_->Welcomed(), 1);
}

TEST_F(ServiceTest, TheEventListKeepsTheNewestHundred) {
  Run();
  ASSERT_TRUE(Live());
  for (int i = 1; i <= 50; ++i) {
    fake_->Drop();
    // Both events of the loss are in (the greeting's last) before the next drop.
    const size_t want = std::min<size_t>(100, 1 + 2 * i);
    ASSERT_TRUE(Eventually([&] {
      auto ev = svc_->Events("neo");
      // HasControl makes sure the fake holds the new connection before the next drop, so every
      // drop hits a live link.
      return ev.size() == want && ev.back().event == "connected" && fake_->HasControl();
    }));
  }
  // 1 + 2 × 50 = 101 events: the first "connected" went.
  auto events = svc_->Events("neo");
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front().event, "disconnected");
  EXPECT_EQ(events.back().event, "connected");
  OrderedJson j = ToJson(events.front());
  // The oldest kept event is a loss: level warn and no companion field.
  EXPECT_EQ(j["level"], "warn");
  EXPECT_FALSE(j.contains("companion"));
}

TEST_F(ServiceTest, TheStartHookRewriteSettlesTheFirstRetries) {
  WriteConfig("enabled=true\n");  // no port, no token: the hook writes both
  Run();
  ASSERT_TRUE(Live());
  {
    std::lock_guard lock(mu_);
    // The hook rewrote the file, so the only client so far got a non-zero settle time.
    ASSERT_EQ(settles_.size(), 1u);
    EXPECT_NE(settles_[0], SteadyTime{});
  }
  auto cfg = ReadConfig(dir_.path());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Problem(), "");
  // The link reached the fake on the port the hook wrote.
  EXPECT_EQ(fake_->Port(), cfg->Port);
  // A file the hook leaves as it is gives no settle time.
  testsupport::ScopedTempDir other;
  insts_->Add("other", other.path());
  // A complete file with a free port and kToken gives the hook nothing to change.
  ASSERT_TRUE(bridge::WriteFileAtomic(
      ConfigPath(other.path()), "enabled=true\nport=" + std::to_string(testsupport::FreePort()) +
                                    "\ntoken=" + kToken + "\n"));
  Run("other");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return settles_.size() == 2;
  }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(settles_[1], SteadyTime{});
}

TEST_F(ServiceTest, PortsInUseAreOtherCompanionsAndEveryVoiceBridge) {
  testsupport::ScopedTempDir other;
  insts_->Add("other", other.path());
  // Taken ports: the other server's companion port 24480 and both servers' voice bridge ports,
  // 24481 and 24482. neo's own file also names 24480, but that port counts because the other
  // server's file holds it.
  ASSERT_TRUE(bridge::WriteFileAtomic(ConfigPath(other.path()), "port=24480\n"));
  ASSERT_TRUE(bridge::WriteFileAtomic(bridge::ConfigPath(other.path()), "port=24482\n"));
  ASSERT_TRUE(bridge::WriteFileAtomic(bridge::ConfigPath(dir_.path()), "port=24481\n"));
  WriteConfig("enabled=true\nport=24480\n");
  PortTest used = svc_->portsInUse("neo");
  for (int p : {24480, 24481, 24482}) EXPECT_TRUE(used(p)) << p;
  EXPECT_FALSE(used(24483));

  // The hook moves neo off the taken ports, so it picks 24483 or above, and writes a usable token.
  svc_->BeforeStart("neo");
  auto cfg = ReadConfig(dir_.path());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->Port >= 24483) << cfg->Port;
  EXPECT_TRUE(TokenUsable(cfg->Token));
  // A server's own companion port is not taken for it; for the others it is.
  EXPECT_FALSE(svc_->portsInUse("neo")(cfg->Port));
  EXPECT_TRUE(svc_->portsInUse("other")(cfg->Port));
  EXPECT_FALSE(svc_->portsInUse("other")(24480));
}

TEST_F(ServiceTest, APortHeldByAnotherProcessGetsNoToken) {
  svc_->BeforeStart("neo");
  // PID 1 does not own the fake's listening socket, so the link refuses to send the token and
  // records the refusal as LastError, and no hello reaches the fake.
  insts_->Set("neo", "running", 1);  // the server is process 1, the fake lives in this one
  Publish(events::kInstanceStart, "neo");
  const std::string refusal = "端口 " + std::to_string(port_) + " 不是这台服务器开的，没有发令牌";
  ASSERT_TRUE(Eventually([&] {
    auto s = svc_->LinkState("neo");
    return s && s->LastError == refusal;
  }));
  EXPECT_TRUE(fake_->Received(kHello).empty());
}

TEST_F(ServiceTest, AClientThatGivesUpIsToldOnTheConsoleOnce) {
  // Protocol 2 in the greeting makes the client give up: it prints one console line and parks the
  // link in kStopped.
  fake_->EditScript([](testsupport::FakeScript& s) { s.welcome_version = 2; });
  Run();
  ASSERT_TRUE(Eventually([&] { return insts_->Lines("neo").size() == 1; }));
  EXPECT_TRUE(
      insts_->Lines("neo")[0].starts_with("[Tarnhold] 伙伴：连不上伙伴模组：伙伴模组用的是协议 2"));
  // The parked link only nudges its stopped client: no new attempt.
  Publish(events::kInstanceStart, "neo");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake_->Received(kHello).size(), 1u);
  EXPECT_EQ(svc_->LinkState("neo")->phase, Phase::kStopped);
}

TEST_F(ServiceTest, LiveListsCompanionsByIdAndFollowsStatus) {
  fake_->EditScript([](testsupport::FakeScript& s) {
    // The greeting lists ids 3 then 1, and Live sorts them by id.
    s.welcome["companions"] = {{{"id", 3}, {"name", "C"}}, {{"id", 1}, {"name", "A"}}};
  });
  Run();
  ASSERT_TRUE(Live());
  auto live = svc_->Live("neo");
  ASSERT_EQ(live->companions.size(), 2u);
  EXPECT_EQ(live->companions[0].id, 1);
  EXPECT_EQ(live->companions[1].id, 3);
  // A status message replaces the whole list: after it, only id 7 is left.
  ASSERT_TRUE(fake_->SendStatus({{"companions", {{{"id", 7}, {"name", "G"}}}}}));
  ASSERT_TRUE(Eventually([&] { return svc_->Live("neo")->companions[0].id == 7; }));
  EXPECT_EQ(svc_->Live("neo")->companions.size(), 1u);
  EXPECT_FALSE(svc_->Live("unknown"));
}

TEST_F(ServiceTest, ShutdownAllEndsEveryLinkOfEveryService) {
  Run();
  ASSERT_TRUE(Live());
  ShutdownAll("Tarnhold 已退出");
  // The link is already gone when ShutdownAll returns, so this check needs no Eventually; the end
  // message can arrive later.
  EXPECT_FALSE(svc_->LinkState("neo"));
  ASSERT_TRUE(Eventually([&] { return fake_->Received(kEnd).size() == 1; }));
  EXPECT_EQ(fake_->Received(kEnd)[0].payload, "Tarnhold 已退出");
}

TEST_F(ServiceTest, TheNotifyPumpRunsNoticesInOrderAndDropsBeyondItsQueue) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  std::vector<int> ran;
  // The first notice blocks the pump until release, so the ones queued after it must wait.
  ASSERT_TRUE(svc_->notifyLater([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(svc_->notifyLater([&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
    }));
  }
  // While the pump is blocked, 256 more notices fit in the queue and the 257th is refused.
  EXPECT_FALSE(svc_->notifyLater([] {}));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return ran.size() == 256;
  }));
  std::lock_guard lock(mu);
  // Once released, the queued notices run in the order they were submitted.
  EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
}

}  // namespace
}  // namespace th::companion
