// The broadcast: Start's checks in their order, the live road through the link, every
// automatic end, and the once-only stop routine.
#include "musicshare/broadcast.h"

#include <gtest/gtest.h>

#include <thread>

#include "musicshare/broadcast_fixture.h"
#include "musicshare/checks.h"
#include "support/zip_writer.h"
#include "util/thread_start.h"

namespace th::musicshare::testing {

// Writes a NeoForge SVC jar, whose entries the checks recognise, into the server's mods folder.
void BroadcastTest::putSVC(const fs::path& dir) {
  fs::create_directories(dir / "mods");
  testsupport::WriteZip(dir / "mods" / "voicechat-neoforge-1.21.1-2.5.26.jar",
                        svcEntries("neoforge", "1.21.1-2.5.26"));
}

namespace {

// A process-mode request for PID 42 named "paplay"; the fake capture never runs a real process.
StartReq procReq(const std::string& inst) {
  return {.inst = inst, .mode = "process", .pid = 42, .exe = "paplay"};
}

// The cases run in order on one service, and each setup builds on the state the earlier ones left.
// Every case fixes the previous refusal, so the next check is reached.
TEST_F(BroadcastTest, RefusalsComeInTheirOrder) {
  auto s = make(deps());
  fs::path bare = addServer("bare");  // stopped, nothing installed
  fs::path dir = addServer("s1");
  insts_->SetStatus("s1", "running");
  auto paper = addServer("paper", "paper");

  struct Case {
    std::string name;
    std::function<void()> setup;
    StartReq req;
    int code;
    std::string text;
  } cases[] = {
      {"unknown server", [] {}, procReq("nope"), 404, "服务器「nope」不存在"},
      {"unsupported core", [] {}, procReq("paper"), 400, supportOf("paper", "1.21.1").second},
      {"stopped, nothing installed", [] {}, procReq("bare"), 400,
       "服务器没在运行：先开服，等它启动完成再开始广播"},
      {"no bridge jar", [] {}, procReq("s1"), 400,
       "还没装桥接模组：先在检查清单里安装，然后重启服务器"},
      {"svc mark",
       [&] {
         // With both restart marks present, the SVC mark is reported before the bridge mark.
         putBridge(dir);
         s->markRestart("s1", kMarkSVC);
         s->markRestart("s1", kMarkBridge);
       },
       procReq("s1"), 400, "Simple Voice Chat 装好以后还没重启服务器：重启后才能广播"},
      {"bridge mark",
       [&] {
         std::lock_guard l(s->mu);
         s->restart["s1"].erase(std::string(kMarkSVC));
       },
       procReq("s1"), 400, "桥接模组装好以后还没重启服务器：重启后才能广播"},
      {"no svc",
       [&] {
         std::lock_guard l(s->mu);
         // With no marks left, the missing SVC jar is the next refusal.
         s->restart.clear();
       },
       procReq("s1"), 400, "mods 里没有 Simple Voice Chat：音乐要靠它推给玩家"},
      {"system unconfirmed",
       [&] { putSVC(dir); },
       {.inst = "s1", .mode = "system"},
       409,
       ErrSystemNotConfirmed.message()},
      {"pid 0", [] {}, {.inst = "s1", .mode = "process"}, 400, "先在列表里选一个正在出声的程序"},
      {"other mode",
       [] {},
       {.inst = "s1", .mode = "loopback"},
       400,
       "采集方式只能是 process（只录一个程序）或 system（整机录音）"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = Start(*s, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.text);
    // Nothing was written before the mode was checked.
    EXPECT_FALSE(fs::exists(bridge::ConfigPath(dir)));
  }
  // None of the refusals got as far as asking for a capture, and the starting flag was cleared
  // each time.
  EXPECT_TRUE(opts_.empty());
  EXPECT_FALSE(s->starting);
}

// The capture's error text is wrapped in a mode-specific message; only the process-mode one adds
// advice.
TEST_F(BroadcastTest, CaptureFailuresNameTheMode) {
  auto s = make(deps());
  fs::path dir = addReady("s1");
  captureErr_ = "没有声音";
  auto r = Start(*s, procReq("s1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 400);
  EXPECT_EQ(r.error().message(),
            "只录这个程序没成功：没有声音。可以换一个程序试试，或者在高级选项里改用整机录音");
  // The configuration written before the capture stays.
  EXPECT_TRUE(fs::exists(bridge::ConfigPath(dir)));
  s->set.SystemConfirmed = true;
  r = Start(*s, {.inst = "s1", .mode = "system"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "整机录音没成功：没有声音");
  EXPECT_FALSE(s->starting);
}

// Volume 50 halves each sample before it is sent: 3 becomes 1 and -3 becomes -1. The all-zero
// frame is counted in `silent` and never reaches the mod, so exactly one block arrives. The status
// numbers come from ModPeer's fixed status frame.
TEST_F(BroadcastTest, LiveRoadVolumeSilenceAndTheUsersStop) {
  auto s = make(deps());
  fs::path dir = addReady("s1");
  ModPeer mod;
  mod.Prepare(dir);
  {
    std::lock_guard lock(s->mu);
    s->set.Instances["s1"].Volume = 50;
  }
  auto v = Start(*s, procReq("s1"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->source, "paplay（PID 42）");
  EXPECT_EQ(v->mode, "process");
  EXPECT_EQ(v->volume, 50);
  EXPECT_EQ(opts_.at(0).Mode, music::ModeProcess);
  EXPECT_EQ(opts_.at(0).PID, 42u);
  EXPECT_EQ(opts_.at(0).Queue, 50);

  // Start again while it runs: same and other instance.
  addReady("s2");
  // Only one broadcast can run: a second Start is refused for the same instance (409) and for any
  // other.
  auto again = Start(*s, procReq("s1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), 409);
  EXPECT_EQ(again.error().message(), "已经在给「s1」广播了");
  again = Start(*s, procReq("s2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "正在给「s1」广播。同一时间只能有一个。先停掉正在进行的。");

  std::shared_ptr<broadcast> b;
  {
    std::lock_guard lock(s->mu);
    b = s->cur;
    // A successful Start saves the instance's mode and executable in the settings.
    EXPECT_EQ(s->set.Instances["s1"].Mode, "process");
    EXPECT_EQ(s->set.Instances["s1"].Exe, "paplay");
  }
  ASSERT_TRUE(Eventually([&] {
    BroadcastView bv = view(*b);
    return bv.phase == "live" && bv.listeners == 2 && bv.buffered == 3;
  }));
  BroadcastView live = view(*b);
  EXPECT_EQ(live.buffered, 3);
  EXPECT_EQ(live.modDropped, 4u);
  EXPECT_EQ(live.underruns, 5u);
  EXPECT_TRUE(live.lastError.empty());

  cap()->Push(std::vector<int16_t>(960, 0));
  std::vector<int16_t> sound(960, 3);
  sound[0] = -3;
  cap()->Push(sound);
  ASSERT_TRUE(Eventually([&] { return mod.Blocks().size() == 1 && b->silent.load() == 1; }));
  std::vector<int16_t> half(960, 1);
  half[0] = -1;
  EXPECT_EQ(mod.Blocks()[0], half);

  // A user stop closes `done`, sends the reason in the END frame, records it as a non-error end
  // and clears `cur`. No automatic-stop notice goes out.
  ASSERT_TRUE(Stop(*s, "s1"));
  EXPECT_TRUE(b->done.Closed());
  // The end frame is sent before Stop returns; the peer reads it on its own thread.
  EXPECT_TRUE(Eventually([&] { return mod.End() == "用户停止"; })) << mod.End();
  EXPECT_EQ(view(*b).phase, "retrying");  // a stopped link never shows as "stopped"
  auto last = lastOf(*s, "s1");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reason, "用户停止");
  EXPECT_FALSE(last->error);
  EXPECT_TRUE(autoStops().empty());
  EXPECT_EQ(s->cur, nullptr);
  auto lines = insts_->Lines("s1");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[Tarnhold] 音乐共享：开始广播：paplay（PID 42）"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Tarnhold] 音乐共享：停止广播（用户停止）"),
            lines.end());

  // Once stopped, a second Stop for the same instance is refused with 400.
  auto none = Stop(*s, "s1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), 400);
  EXPECT_EQ(none.error().message(), "没在给「s1」广播");
  // The first Start created the settings file.
  EXPECT_TRUE(fs::exists(s->settingsPath()));
}

// A start that gets fewer threads than it needs fails with the reason and leaves no
// broadcast behind; given one thread more each time, the same start works in the end.
TEST_F(BroadcastTest, AStartWithoutItsThreadsFailsCleanlyUntilItGetsThem) {
  auto s = make(deps());
  fs::path dir = addReady("s1");
  ModPeer mod;
  mod.Prepare(dir);
  // Each round lets one more thread start succeed. A failed start must mention the thread-start
  // error and leave neither `cur` nor `starting` set. The limit of 20 ends the loop if no amount
  // ever works.
  int allowed = 0;
  for (;; ++allowed) {
    ASSERT_LT(allowed, 20);
    SCOPED_TRACE(allowed);
    // The failure injection lives only inside this lambda, so the assertions below and the next
    // round run without it.
    Result<BroadcastView> v = [&] {
      util::ThreadStartFailure failure(allowed);
      return Start(*s, procReq("s1"));
    }();
    if (v) break;
    EXPECT_NE(v.error().message().find(util::ThreadStartError().message()), std::string::npos)
        << v.error().message();
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->cur, nullptr);
    EXPECT_FALSE(s->starting);
  }
  EXPECT_GE(allowed, 2);  // the pump and the supervisor at least
  std::shared_ptr<broadcast> b;
  {
    std::lock_guard lock(s->mu);
    b = s->cur;
  }
  ASSERT_TRUE(b);
  ASSERT_TRUE(Eventually([&] { return view(*b).phase == "live"; }));
  ASSERT_TRUE(Stop(*s, "s1"));
  EXPECT_TRUE(b->done.Closed());
}

// The held capture keeps the first Start inside StartCapture. A non-empty opts_ proves it got
// there, and a second Start in that window is refused with 409. Shutdown ends the broadcast the
// first Start made.
TEST_F(BroadcastTest, AStartUnderWayRefusesAnother) {
  auto s = make(deps());
  addReady("s1");
  holdCapture(true);
  std::thread first([&] { (void)Start(*s, procReq("s1")); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(capMu_);
    return !opts_.empty();
  }));
  auto r = Start(*s, procReq("s1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 409);
  EXPECT_EQ(r.error().message(), "正在开始广播，请稍候");
  holdCapture(false);
  first.join();
  Shutdown(*s, "测试结束");
}

// Without a device in the request, the saved one is passed to the capture. With an empty device
// name from the capture, the source reads as the default playback device. A device given in the
// request is used and saved, and the instance's mode becomes system.
TEST_F(BroadcastTest, SystemModeUsesTheSavedDeviceOrSavesTheGivenOne) {
  auto s = make(deps());
  addReady("s1");
  {
    std::lock_guard lock(s->mu);
    s->set.SystemConfirmed = true;
    s->set.Device = "saved-sink";
  }
  auto v = Start(*s, {.inst = "s1", .mode = "system"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(opts_.at(0).Mode, music::ModeSystem);
  EXPECT_EQ(opts_.at(0).Device, "saved-sink");
  EXPECT_EQ(v->source, "整机声音：默认播放设备");
  EXPECT_FALSE(v->warning.empty());
  EXPECT_EQ(v->input, "pcm16 2 声道 48000Hz");
  ASSERT_TRUE(Stop(*s, "s1"));

  deviceName_ = "扬声器";
  v = Start(*s, {.inst = "s1", .mode = "system", .device = "other-sink"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(opts_.at(1).Device, "other-sink");
  EXPECT_EQ(v->source, "整机声音：扬声器");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->set.Device, "other-sink");
    EXPECT_EQ(s->set.Instances["s1"].Mode, "system");
  }
  ASSERT_TRUE(Stop(*s, "s1"));
}

// Program exit and the server stopping or stopped are normal ends. A capture error, or a capture
// that ends without one, counts as a failure. Every case ends on its own, so each adds one
// automatic-stop notice.
TEST_F(BroadcastTest, AutomaticEnds) {
  struct Case {
    std::string name;
    std::function<void(FakeCapture&, const std::string&)> cause;
    std::string reason;
    bool failed;
  } cases[] = {
      {"program exited",
       [](FakeCapture& c, const std::string&) {
         c.End(Error::Wrap("目标进程已退出（PID 42）", music::ErrProcessExited));
       },
       "音乐软件退出了", false},
      {"capture failed", [](FakeCapture& c, const std::string&) { c.End(Error("设备拔掉了")); },
       "采集出错：设备拔掉了", true},
      {"capture ended", [](FakeCapture& c, const std::string&) { c.End(Status()); }, "采集停了",
       true},
      {"server stopping",
       [this](FakeCapture&, const std::string& n) { insts_->SetStatus(n, "stopping"); },
       "服务器正在停止", false},
      {"server stopped",
       [this](FakeCapture&, const std::string& n) { insts_->SetStatus(n, "stopped"); },
       "服务器已停止", false},
  };
  auto s = make(deps());
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh instance per case keeps an earlier case's recorded end from satisfying this case's
    // wait.
    const std::string inst = "s" + std::to_string(++n);
    fs::path dir = addReady(inst);
    ModPeer mod;
    mod.Prepare(dir);
    auto v = Start(*s, procReq(inst));
    ASSERT_TRUE(v) << v.error().message();
    c.cause(*cap(), inst);
    // The end is recorded before the automatic-stop notice goes out: wait for both.
    ASSERT_TRUE(Eventually(
        [&] { return lastOf(*s, inst).has_value() && autoStops().size() >= size_t(n); }));
    auto last = lastOf(*s, inst);
    EXPECT_EQ(last->reason, c.reason);
    EXPECT_EQ(last->error, c.failed);
    auto a = autoStops();
    ASSERT_EQ(a.size(), size_t(n));
    EXPECT_EQ(a.back().inst, inst);
    EXPECT_EQ(a.back().reason, c.reason);
    EXPECT_EQ(a.back().failed, c.failed);
  }
}

TEST_F(BroadcastTest, ALinkThatGivesUpEndsAsAFailure) {
  auto s = make(deps());
  addReady("s1");  // no mod listens: EnsureConfig picks a free port nobody serves
  // With nobody on the port, Start still succeeds in the "connecting" phase with listeners at -1,
  // which means no status has been seen yet. The link then gives up and ends the broadcast as a
  // failure.
  auto v = Start(*s, procReq("s1"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->phase, "connecting");
  EXPECT_EQ(v->listeners, -1);
  ASSERT_TRUE(Eventually([&] { return lastOf(*s, "s1").has_value() && !autoStops().empty(); }));
  auto last = lastOf(*s, "s1");
  EXPECT_TRUE(last->reason.starts_with("连不上桥接模组：")) << last->reason;
  EXPECT_TRUE(last->error);
  ASSERT_EQ(autoStops().size(), 1u);
  EXPECT_TRUE(autoStops()[0].failed);
}

TEST_F(BroadcastTest, TheTokenGoesOnlyToTheServersOwnListener) {
  auto s = make(deps());
  fs::path dir = addReady("s1");
  // The port is held by this process, the server is another one (not this process's
  // group either).
  int stranger = 1;
  while (stranger == ::getpid() || stranger == ::getpgrp()) ++stranger;
  // The fake mod's port is held by this process, while the server's PID is set to some other
  // process. The link connects but sends no frame, so the token is not given away.
  insts_->SetPID("s1", stranger);
  std::atomic<int> frames{0};
  bridge::FakeMod mod([&](bridge::FakePeer& peer, int) {
    while (peer.Read()) ++frames;
  });
  mod.Prepare(dir);
  auto v = Start(*s, procReq("s1"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(Eventually([&] { return lastOf(*s, "s1").has_value() && !autoStops().empty(); }));
  auto last = lastOf(*s, "s1");
  EXPECT_TRUE(last->reason.starts_with(
      fmt::format("连不上桥接模组：端口 {} 不是这台服务器开的，没有发令牌", mod.port())))
      << last->reason;
  EXPECT_TRUE(last->error);
  EXPECT_GT(mod.connections(), 0);
  EXPECT_EQ(frames.load(), 0);
}

TEST_F(BroadcastTest, TwoStopsAtOnceRunTheRoutineOnceAndBothWait) {
  auto s = make(deps());
  fs::path dir = addReady("s1");
  ModPeer mod;
  mod.Prepare(dir);
  ASSERT_TRUE(Start(*s, procReq("s1")));
  std::shared_ptr<broadcast> b;
  {
    std::lock_guard lock(s->mu);
    b = s->cur;
  }
  // The held capture Stop keeps the first caller, Shutdown, inside the stop routine. Once Stops
  // reads 1, the user's Stop must wait instead of running the routine again.
  cap()->HoldStop(true);
  std::thread automatic([&] { Shutdown(*s, "Tarnhold 已退出"); });
  ASSERT_TRUE(Eventually([&] { return cap()->Stops() == 1; }));
  std::atomic<bool> userDone{false};
  std::thread user([&] {
    (void)Stop(*s, "s1");
    userDone = true;
  });
  // 50 ms is only a window in which a Stop that did not wait would have returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(userDone.load());  // waits for the first stop to finish
  cap()->HoldStop(false);
  automatic.join();
  user.join();
  EXPECT_TRUE(b->done.Closed());
  // The routine ran once, the recorded reason is Shutdown's, and it produced one automatic-stop
  // notice.
  EXPECT_EQ(cap()->Stops(), 1);
  EXPECT_EQ(lastOf(*s, "s1")->reason, "Tarnhold 已退出");
  EXPECT_EQ(autoStops().size(), 1u);
}

}  // namespace
}  // namespace th::musicshare::testing
