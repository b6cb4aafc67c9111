// New, the start hook and the events: marks cleared, the bridge configuration
// re-asserted, watches following the servers' runs, broadcasts ended with their server.
#include "musicshare/hooks.h"

#include <gtest/gtest.h>

#include "events/event.h"
#include "musicshare/broadcast_fixture.h"
#include "musicshare/watch.h"
#include "util/files.h"

namespace th::musicshare::testing {
namespace {

// Builds an event stamped with the current time, holding its data as a shared immutable Json, in
// the shape HandleEvent and the subscribed handler take.
events::Event event(const std::string& type, Json data) {
  return events::Event{.type = type,
                       .time = std::chrono::system_clock::now(),
                       .data = std::make_shared<const Json>(std::move(data))};
}

// A console line in the form the watch reads as a player joining voice chat. The bracketed id is
// fixed text shared by every name.
std::string joinedLine(const std::string& name) {
  return "[voicechat] Player " + name +
         " (a08372b7-0196-321a-9229-cf04db6b7ceb) successfully connected to voice chat";
}

// Adds nothing of its own, reusing BroadcastTest's helpers such as make, addReady, ModPeer, lastOf
// and autoStops.
class HooksTest : public BroadcastTest {};

// New hands its handler to Subscribe. Feeding that handler an instance.start is enough to create a
// watch for the server, so the subscription is live as soon as New returns.
TEST_F(HooksTest, NewSubscribesAndRegistersForShutdown) {
  Deps d = deps();
  EventHandler handler;
  d.Subscribe = [&](EventHandler h) { handler = std::move(h); };
  auto s = New(d);
  ASSERT_TRUE(handler);
  addServer("s1");
  handler(event("instance.start", {{"instance", "s1"}}));
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->watches.contains("s1"));
}

// For a paper core, the start hook removes every restart mark of the server even after putBridge.
// It writes no bridge config and adds nothing to the server's console.
TEST_F(HooksTest, AStartOfAPaperServerOnlyClearsItsMarks) {
  auto s = make(deps());
  fs::path dir = addServer("p", "paper", "1.21.1");
  putBridge(dir);
  s->markRestart("p", kMarkSVC);
  s->markRestart("p", kMarkVoiceHost);
  BeforeStart(*s, "p");
  {
    std::lock_guard lock(s->mu);
    EXPECT_FALSE(s->restart.contains("p"));
  }
  EXPECT_FALSE(fs::exists(bridge::ConfigPath(dir)));
  EXPECT_TRUE(insts_->Lines("p").empty());
}

// Without putBridge, a neoforge start still clears the marks but creates no config file.
TEST_F(HooksTest, ANeoForgeStartWithoutTheBridgeWritesNoConfiguration) {
  auto s = make(deps());
  fs::path dir = addServer("n");
  s->markRestart("n", kMarkBridge);
  BeforeStart(*s, "n");
  EXPECT_FALSE(fs::exists(bridge::ConfigPath(dir)));
  std::lock_guard lock(s->mu);
  EXPECT_FALSE(s->restart.contains("n"));
}

// Both configs claim port 24470. Only the server being started gets a new port; the other server's
// file keeps 24470.
TEST_F(HooksTest, TwoServersOnOnePortTheStartingOneMoves) {
  auto s = make(deps());
  fs::path a = addServer("a"), b = addServer("b");
  for (const fs::path& dir : {a, b}) {
    putBridge(dir);
    ASSERT_TRUE(bridge::WriteFileAtomic(bridge::ConfigPath(dir),
                                        "enabled=true\nport=24470\ntoken=0123456789abcdef\n"));
  }
  BeforeStart(*s, "b");
  auto cb = bridge::ReadConfig(b);
  ASSERT_TRUE(cb);
  EXPECT_NE(cb->Port, 24470);
  EXPECT_EQ(bridge::ReadConfig(a)->Port, 24470);
}

// A stop of another server leaves the broadcast running. A crash of the broadcasting server ends
// it before HandleEvent returns. The crash is recorded as a normal stop with the server-stopped
// reason, in one auto-stop entry not marked failed.
TEST_F(HooksTest, ACrashOfTheBroadcastingServerEndsItAStopOfAnotherDoesNot) {
  auto s = make(deps());
  fs::path dir = addReady("s1");
  addReady("s2");
  ModPeer mod;
  mod.Prepare(dir);
  ASSERT_TRUE(Start(*s, {.inst = "s1", .mode = "process", .pid = 7}));
  HandleEvent(*s, event("instance.stop", {{"instance", "s2"}}));
  {
    std::lock_guard lock(s->mu);
    ASSERT_NE(s->cur, nullptr);
  }
  HandleEvent(*s, event("instance.crash", {{"instance", "s1"}}));
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->cur, nullptr);  // the handler waited for the end
  }
  auto last = lastOf(*s, "s1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reason, "服务器已停止");
  EXPECT_FALSE(last->error);
  ASSERT_EQ(autoStops().size(), 1u);
  EXPECT_EQ(autoStops()[0].reason, "服务器已停止");
  EXPECT_FALSE(autoStops()[0].failed);
}

// Each instance.start replaces the server's watch, so only the second watch reads lines appended
// afterwards. instance.stop then removes the watch entry.
TEST_F(HooksTest, ASecondStartReplacesTheWatchAndItsSubscription) {
  auto s = make(deps());
  addServer("s1");
  auto console = insts_->Console("s1");
  ASSERT_TRUE(console);
  (*console)->Append("[Tarnhold] 启动: java -jar server.jar nogui");
  HandleEvent(*s, event("instance.start", {{"instance", "s1"}}));
  std::shared_ptr<watch> first = startWatch(*s, "s1", false);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->facts().full);
  HandleEvent(*s, event("instance.start", {{"instance", "s1"}}));
  std::shared_ptr<watch> second = startWatch(*s, "s1", false);
  ASSERT_NE(second, first);
  (*console)->Append(joinedLine("Alex"));
  ASSERT_TRUE(Eventually([&] { return players(second.get(), {"Alex"}, {}).voice.size() == 1; }));
  EXPECT_TRUE(players(first.get(), {"Alex"}, {}).voice.empty());  // no longer reading
  HandleEvent(*s, event("instance.stop", {{"instance", "s1"}}));
  std::lock_guard lock(s->mu);
  EXPECT_FALSE(s->watches.contains("s1"));
}

// Only a running voice tunnel bound to the server rewrites voice_host in that server's voice
// config. A game tunnel and an unbound voice tunnel leave the file byte-for-byte unchanged.
TEST_F(HooksTest, AVoiceTunnelComingUpRefreshesItsServersVoiceAddress) {
  auto s = make(deps());
  fs::path dir = addServer("s1");
  const fs::path svcFile = dir / "config" / "voicechat" / "voicechat-server.properties";
  fs::create_directories(svcFile.parent_path());
  ASSERT_TRUE(bridge::WriteFileAtomic(svcFile, "port=24454\nvoice_host=\n"));
  auto tunnelOf = [](std::string id, std::string purpose, std::string bound, std::string addr) {
    tunnel::Status t;
    t.T.ID = std::move(id);
    t.T.Purpose = std::move(purpose);
    t.T.Bound = std::move(bound);
    t.T.PublicAddr = std::move(addr);
    t.Running = true;
    t.Online = true;
    return t;
  };
  tunnels_->Set({tunnelOf("tun1", "game", "s1", "game.example.com:1111"),
                 tunnelOf("tun2", "voice", "", "free.example.com:2222"),
                 tunnelOf("tun3", "voice", "s1", "voice.example.com:3333")});
  const std::string before = util::ReadFile(svcFile).value_or("");
  HandleEvent(*s, event("tunnel.up", {{"id", "tun1"}}));
  HandleEvent(*s, event("tunnel.up", {{"id", "tun2"}}));
  EXPECT_EQ(util::ReadFile(svcFile).value_or(""), before);
  HandleEvent(*s, event("tunnel.up", {{"id", "tun3"}}));
  EXPECT_NE(util::ReadFile(svcFile).value_or("").find("voice_host=voice.example.com:3333"),
            std::string::npos);
}

// ShutdownAll reaches a service made by New and ends its broadcast with the given reason,
// recording one auto-stop. A second call finds nothing running and records nothing more.
TEST_F(HooksTest, ShutdownAllEndsTheBroadcastOfEveryServiceMade) {
  auto s = New(quick(deps()));
  fs::path dir = addReady("s1");
  ModPeer mod;
  mod.Prepare(dir);
  ASSERT_TRUE(Start(*s, {.inst = "s1", .mode = "process", .pid = 3}));
  ShutdownAll("Tarnhold 已退出");
  EXPECT_EQ(s->cur, nullptr);
  EXPECT_EQ(lastOf(*s, "s1")->reason, "Tarnhold 已退出");
  ASSERT_EQ(autoStops().size(), 1u);
  EXPECT_EQ(autoStops()[0].reason, "Tarnhold 已退出");
  EXPECT_FALSE(autoStops()[0].failed);
  ShutdownAll("Tarnhold 已退出");  // nothing runs any more: nothing happens
  EXPECT_EQ(autoStops().size(), 1u);
}

// A non-string instance, an unknown server and an unknown server under another event type all
// leave watches empty.
TEST_F(HooksTest, EventsWithoutAUsableNameChangeNothing) {
  auto s = make(deps());
  HandleEvent(*s, event("instance.start", {{"instance", 5}}));
  HandleEvent(*s, event("instance.start", {{"instance", "nope"}}));
  HandleEvent(*s, event("player.join", {{"instance", "nope"}}));
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->watches.empty());
}

}  // namespace
}  // namespace th::musicshare::testing
