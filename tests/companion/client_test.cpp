// The link client against the fake mod: greeting, retries and their delays, fatal
// refusals, heartbeats, unknown frames and halting.
#include "companion/client.h"

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "companion/client_text.h"
#include "companion/jar.h"
#include "platform/local_conn.h"
#include "util/deadline.h"

namespace th::companion {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

TEST_F(ClientTest, GreetsWithTokenAndNameThenPings) {
  auto c = StartLive(Opts());
  State s = c->State();
  EXPECT_EQ(s.Addr, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(s.Connects, 1);
  EXPECT_EQ(s.LastError, "");
  ASSERT_TRUE(s.welcome);
  EXPECT_EQ(s.welcome->protocol, 1);
  EXPECT_EQ(s.welcome->session, "s1");
  auto hellos = fake_->Received(kHello);
  ASSERT_EQ(hellos.size(), 1u);
  // The HELLO carries protocol 1, the token from the config and the Options name, byte for byte as
  // HelloPayload builds them.
  EXPECT_EQ(hellos[0].payload, *HelloPayload(1, kToken, "Tarnhold 3.1.1"));
  EXPECT_TRUE(Eventually([&] { return fake_->Received(kPing).size() >= 3; }));
  // RTTMs only turns positive once pongs to the client's pings come back.
  EXPECT_TRUE(Eventually([&] { return c->State().RTTMs > 0; }));
  EXPECT_EQ(rec_->Copy(rec_->welcomes).size(), 1u);
  EXPECT_EQ(rec_->Count(rec_->logs, "已连上伙伴模组（127.0.0.1:" + std::to_string(port_) +
                                        "，模组 0.3.0，PlayerEngine 1.0.5，现有 0 个伙伴）"),
            1u);
  // A position of 1 pins "phase":"live" as the first key, right after the object's opening brace.
  EXPECT_EQ(util::Dump(ToJson(c->State())).find("\"phase\":\"live\""), 1u);
}

TEST_F(ClientTest, AWelcomeWithoutProtocolCountsAsOne) {
  // A null protocol in the welcome must still read as protocol 1.
  fake_->EditScript([](testsupport::FakeScript& s) { s.welcome["protocol"] = nullptr; });
  auto c = StartLive(Opts());
  EXPECT_EQ(c->State().welcome->protocol, 1);
}

TEST_F(ClientTest, ADisabledFileIsRetriedAndLoggedSparingly) {
  WriteConfig("enabled=false\nport=" + std::to_string(port_) + "\ntoken=" + kToken + "\n");
  Timings t = FastTimings();
  // With a 1ms quick delay the client retries almost continuously. A 1ms delay still prints as
  // "0s" in the log's units.
  t.quickDelay = 1ms;
  auto c = Start(Opts(t));
  ASSERT_TRUE(Eventually([&] { return !rec_->Copy(rec_->logs).empty(); }));
  State s = c->State();
  EXPECT_EQ(s.phase, Phase::kConnecting);
  EXPECT_EQ(s.LastError, "伙伴模组的配置不能用：配置里 enabled 不是 true");
  EXPECT_EQ(rec_->Copy(rec_->logs)[0], "伙伴模组的配置不能用：配置里 enabled 不是 true；0s 后重连");
  // A disabled config is retried, not treated as fatal. Err stays empty and the fake never accepts
  // a connection.
  EXPECT_FALSE(c->Err());
  EXPECT_EQ(fake_->Accepted(), 0);
}

TEST_F(ClientTest, FailuresAreLoggedAtTheFirstThirtiethAndSixtieth) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  Options o = Opts();
  o.timings.quickDelay = 1ms;
  // Refuses at once; the 61st attempt waits until the client is halted.
  o.Dial = [attempts](int, std::stop_token stop) -> Result<std::shared_ptr<platform::LocalConn>> {
    // Blocking the 61st dial until halt freezes the count. By the time the test looks, only
    // attempts 1, 30 and 60 have logged, which makes three lines.
    if (++*attempts == 61) util::WaitAny({stop});
    return Error("Connection refused");
  };
  auto c = Start(std::move(o));
  ASSERT_TRUE(Eventually([&] { return attempts->load() == 61; }));
  auto logs = rec_->Copy(rec_->logs);
  ASSERT_EQ(logs.size(), 3u);
  for (const auto& l : logs) {
    EXPECT_EQ(l, "连不上伙伴模组（127.0.0.1:" + std::to_string(port_) +
                     "）：Connection refused；0s 后重连");
  }
  // Halting releases the blocked dial. The count then stays at 61, showing no dial ran after the
  // halt.
  c->halt("x");
  ASSERT_TRUE(c->WaitDone(10s));
  EXPECT_EQ(c->State().phase, Phase::kStopped);
  EXPECT_EQ(attempts->load(), 61);
}

TEST_F(ClientTest, TheQuickWindowCountsFromTheSettleTime) {
  // Without a settle time the window opens at the start; one settled further back than
  // the window has closed it before the first attempt, however late that attempt runs.
  // The delay chosen is logged with the first failure and waited before the next attempt.
  struct Case {
    std::string name;
    bool settled_long_ago;
    std::string delay_text;
    Millis delay;
  } cases[] = {
      {"counted from the start", false, "100ms", 100ms},
      {"settled before the window", true, "600ms", 600ms},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto times = std::make_shared<std::vector<Clock::time_point>>();
    auto mu = std::make_shared<std::mutex>();
    Options o = Opts();
    o.timings.quickDelay = 100ms;
    o.timings.quickWindow = 1h;
    o.timings.slowDelay = 600ms;
    // A settle time two hours back with a one-hour window means the window closed before the first
    // attempt, so slowDelay (600ms) applies instead of quickDelay.
    if (k.settled_long_ago) o.Settle = Clock::now() - 2h;
    o.Dial = [times, mu](int, std::stop_token) -> Result<std::shared_ptr<platform::LocalConn>> {
      std::lock_guard lock(*mu);
      times->push_back(Clock::now());
      return Error("Connection refused");
    };
    auto c = Start(std::move(o));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(*mu);
      return times->size() >= 2;
    }));
    auto logs = rec_->Copy(rec_->logs);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], "连不上伙伴模组（127.0.0.1:" + std::to_string(port_) +
                           "）：Connection refused；" + k.delay_text + " 后重连");
    {
      std::lock_guard lock(*mu);
      // The gap between the first two dials must be at least the delay the log announced.
      EXPECT_GE((*times)[1] - (*times)[0], k.delay);
    }
    c->halt("下一个");
    ASSERT_TRUE(c->WaitDone(20s));
    // Logs are cleared under the Recorder's lock so that the next case's logs[0] is its own first
    // failure.
    std::lock_guard lock(rec_->mu);
    rec_->logs.clear();
  }
}

TEST_F(ClientTest, BusyModIsRetriedQuicklyThenAfterTheBusyDelay) {
  // The quick window counts from the settle time, so a settle time an hour back or now
  // puts the first failure after the window or inside it, whenever the attempt runs. The
  // delay chosen is logged with the first failure and waited before the next attempt.
  struct Case {
    std::string name;
    int hello_error;
    Clock::duration settled_ago;
    std::string delay_text;
    Millis delay;
    bool busy;
  } cases[] = {
      {"busy inside the quick window", 3, 0h, "100ms", 100ms, true},
      {"busy after the quick window", 3, 2h, "700ms", 700ms, true},
      {"refused after the quick window", 5, 2h, "300ms", 300ms, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->EditScript([&](testsupport::FakeScript& s) { s.hello_error = k.hello_error; });
    Options o = Opts();
    o.timings.quickDelay = 100ms;
    o.timings.quickWindow = 1h;
    o.timings.slowDelay = 300ms;
    o.timings.busyDelay = 700ms;
    o.Settle = Clock::now() - k.settled_ago;
    // HELLOs are counted from this case's start, because the fake keeps its history across loop
    // passes.
    const size_t before = fake_->Received(kHello).size();
    auto c = Start(std::move(o));
    ASSERT_TRUE(Eventually([&] { return fake_->Received(kHello).size() >= before + 2; }));
    State s = c->State();
    EXPECT_EQ(s.Busy, k.busy);
    EXPECT_EQ(s.phase, Phase::kConnecting);
    auto logs = rec_->Copy(rec_->logs);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], s.LastError + "；" + k.delay_text + " 后重连");
    auto hellos = fake_->Received(kHello);
    // The gap between this case's first two HELLOs must be at least the chosen delay.
    EXPECT_GE(hellos[before + 1].at - hellos[before].at, k.delay);
    if (k.busy) {
      EXPECT_EQ(s.LastError, "伙伴模组拒绝了连接：错误码 3（已经有一个控制连接）");
      // Once the mod lets it in, the mark goes.
      fake_->EditScript([](testsupport::FakeScript& s) { s.hello_error = 0; });
      // Nudge cuts the wait before the next attempt short, so the test does not sit out the retry
      // delay.
      c->Nudge();
      ASSERT_TRUE(Eventually([&] { return c->State().phase == Phase::kLive; }));
      EXPECT_FALSE(c->State().Busy);
      EXPECT_EQ(c->State().LastError, "");
    }
    c->halt("下一个");
    ASSERT_TRUE(c->WaitDone(20s));
    // The next case waits until the fake holds no control connection, since a second control
    // connection is refused as busy.
    ASSERT_TRUE(Eventually([&] { return !fake_->HasControl(); }));
    std::lock_guard lock(rec_->mu);
    rec_->logs.clear();
  }
}

// Only one control connection is let in. The second client keeps retrying as busy instead of
// stopping.
TEST_F(ClientTest, ASecondClientIsTurnedAwayAsBusy) {
  StartLive(Opts());
  auto second = Start(Opts());
  ASSERT_TRUE(Eventually([&] { return second->State().Busy; }));
  EXPECT_EQ(second->State().phase, Phase::kConnecting);
}

TEST_F(ClientTest, AWrongTokenIsRetriedWithTheFileReadAgain) {
  const std::string right = "ffffffffffffffffffffffffffffffff";
  fake_->EditScript([&](testsupport::FakeScript& s) { s.expect_token = right; });
  auto c = Start(Opts());
  ASSERT_TRUE(Eventually([&] { return fake_->Received(kHello).size() >= 2; }));
  EXPECT_EQ(c->State().LastError, "伙伴模组拒绝了连接：错误码 1（令牌不对）");
  // The client reads the config again on each attempt, so rewriting the token lets a later attempt
  // in without restarting the client.
  WriteConfig("enabled=true\nport=" + std::to_string(port_) + "\ntoken=" + right + "\n");
  ASSERT_TRUE(Eventually([&] { return c->State().phase == Phase::kLive; }));
  auto hellos = fake_->Received(kHello);
  EXPECT_EQ(hellos.front().payload, *HelloPayload(1, kToken, "Tarnhold 3.1.1"));
  EXPECT_EQ(hellos.back().payload, *HelloPayload(1, right, "Tarnhold 3.1.1"));
}

TEST_F(ClientTest, FailuresOnlyAnUpdateCanMendStopTheClient) {
  struct Case {
    std::string name;
    std::function<void(testsupport::FakeScript&)> script;
    std::string err;
    std::string end;  // the END the client sends first, if any
  } cases[] = {
      // Reinstalling from the tab is offered only by a build that carries the mod.
      {"version 2", [](auto& s) { s.welcome_version = 2; },
       std::string("伙伴模组用的是协议 2，这个 Tarnhold 只支持协议 1–1：") +
           (jar::InBuild()
                ? "请把 Tarnhold 和伙伴模组都更新到最新版（在「伙伴」标签里重新安装伙伴模组）"
                : "这个版本的 Tarnhold 没有带伙伴模组，请换成和这个 Tarnhold 同一次构建的"
                  "伙伴模组，或者把服务器 mods 文件夹里的伙伴模组拿掉"),
       "Tarnhold 只支持协议 1–1，模组选的是 2"},
      {"short", [](auto& s) { s.welcome_payload = std::string("\x01"); },
       "伙伴模组的欢迎信息不对：WELCOME 太短：1 字节", ""},
      {"bare", [](auto& s) { s.welcome_payload = std::string("\x01\x00", 2); },
       "伙伴模组的欢迎信息读不懂：", "WELCOME 不是合法的 JSON"},
      {"not json", [](auto& s) { s.welcome_payload = std::string("\x01\x00{", 3); },
       "伙伴模组的欢迎信息读不懂：", "WELCOME 不是合法的 JSON"},
      {"error 2", [](auto& s) { s.hello_error = 2; },
       "伙伴模组拒绝了连接：错误码 2（协议版本不支持）", ""},
      {"error 4",
       [](auto& s) {
         // With code 4 the mod's own message is appended after the code's text.
         s.hello_error = 4;
         s.hello_error_msg = "坏帧";
       },
       "伙伴模组拒绝了连接：错误码 4（协议错误）：坏帧", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::FakeScript script;
    k.script(script);
    fake_->SetScript(script);
    // END frames are counted from each case's start, because the fake keeps frames across cases.
    const size_t ends_before = fake_->Received(kEnd).size();
    auto c = Start(Opts());
    // These failures stop the client on their own, with no halt, so WaitDone returns.
    ASSERT_TRUE(c->WaitDone(20s));
    State s = c->State();
    EXPECT_EQ(s.phase, Phase::kStopped);
    ASSERT_TRUE(c->Err());
    // The check uses starts_with because the JSON cases append the parser's message after the
    // fixed text.
    EXPECT_TRUE(c->Err()->message().starts_with(k.err)) << c->Err()->message();
    EXPECT_EQ(s.LastError, c->Err()->message());
    EXPECT_EQ(rec_->Count(rec_->logs, "不再连接伙伴模组：" + k.err), 1u);
    auto ends = fake_->Received(kEnd);
    // Only the protocol and JSON cases send an END carrying the reason. A short or refused
    // greeting closes without one.
    if (k.end.empty()) {
      EXPECT_EQ(ends.size(), ends_before);
    } else {
      ASSERT_TRUE(Eventually([&] { return fake_->Received(kEnd).size() == ends_before + 1; }));
      EXPECT_EQ(fake_->Received(kEnd).back().payload, k.end);
    }
    std::lock_guard lock(rec_->mu);
    rec_->logs.clear();
  }
}

TEST_F(ClientTest, SilenceEndsTheLinkAndAReconnectFollows) {
  Options o = Opts();
  // With readIdle at 1s and pings left unanswered, the link ends after about one second of
  // silence.
  o.timings.readIdle = 1000ms;
  auto c = StartLive(std::move(o));
  fake_->EditScript([](testsupport::FakeScript& s) { s.answer_pings = false; });
  ASSERT_TRUE(Eventually([&] { return !rec_->Copy(rec_->downs).empty(); }));
  EXPECT_EQ(rec_->Copy(rec_->downs)[0], "心跳超时：1s 没收到伙伴模组的数据");
  // The run loop logs the loss once the session has ended, after OnDown.
  EXPECT_TRUE(Eventually([&] {
    return rec_->Count(rec_->logs, "心跳超时：1s 没收到伙伴模组的数据；0s 后重连") == 1;
  }));
  // A second welcome shows the client reconnected on its own after the timeout.
  ASSERT_TRUE(Eventually([&] { return fake_->Welcomed() == 2; }));
  EXPECT_TRUE(Eventually([&] { return c->State().Connects == 2; }));
}

TEST_F(ClientTest, PhaseIsRetryingAfterALiveLinkWasLost) {
  auto c = StartLive(Opts());
  // Every HELLO after the drop is refused with code 5, which keeps the client retrying. A lost
  // live link therefore shows kRetrying, not kConnecting.
  fake_->EditScript([](testsupport::FakeScript& s) { s.hello_error = 5; });
  fake_->Drop();
  ASSERT_TRUE(
      Eventually([&] { return c->State().LastError.starts_with("伙伴模组拒绝了连接：错误码 5"); }));
  EXPECT_EQ(c->State().phase, Phase::kRetrying);
  // OnDown reports the drop itself, not the refusals that follow it.
  EXPECT_EQ(rec_->Copy(rec_->downs)[0], "伙伴模组关闭了连接");
}

TEST_F(ClientTest, ErrorAndEndWhileLiveEndTheLinkAndAreRetried) {
  auto c = StartLive(Opts());
  ASSERT_TRUE(fake_->Send(kError, std::string("\x02\x00", 2)));  // even code 2 once live
  // Each loss is followed by a reconnect, so Connects goes 1, 2, 3 and OnDown gets one reason per
  // loss. Neither loss sets Err.
  ASSERT_TRUE(Eventually([&] { return c->State().Connects == 2; }));
  ASSERT_TRUE(fake_->End("维护"));
  ASSERT_TRUE(Eventually([&] { return c->State().Connects == 3; }));
  auto downs = rec_->Copy(rec_->downs);
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0], "伙伴模组拒绝了连接：错误码 2（协议版本不支持）");
  EXPECT_EQ(downs[1], "伙伴模组结束了连接：维护");
  EXPECT_FALSE(c->Err());
}

TEST_F(ClientTest, StalePongsLeaveTheRoundTripAlone) {
  fake_->EditScript([](testsupport::FakeScript& s) { s.answer_pings = false; });
  Options o = Opts();
  o.timings.readIdle = 20s;
  auto c = StartLive(std::move(o));
  // Builds an 8-byte little-endian count of nanoseconds since the epoch, shifted by offset. Byte i
  // holds bits 8i to 8i+7.
  auto pong = [](std::chrono::nanoseconds offset) {
    const int64_t t = (std::chrono::system_clock::now().time_since_epoch() + offset).count();
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((uint64_t(t) >> (8 * i)) & 0xFF);
    return b;
  };
  // A pong 61s old, one 5s in the future, a 7-byte one and the most negative value must all be
  // ignored. Only the 3ms-old pong may set RTTMs.
  ASSERT_TRUE(fake_->Send(kPong, pong(-61s)));
  ASSERT_TRUE(fake_->Send(kPong, pong(+5s)));
  ASSERT_TRUE(fake_->Send(kPong, pong(-5ms).substr(0, 7)));
  ASSERT_TRUE(fake_->Send(kPong, std::string(8, '\x80')));  // the most negative time
  ASSERT_TRUE(fake_->Send(kPong, pong(-3ms)));
  ASSERT_TRUE(Eventually([&] { return c->State().RTTMs > 0; }));
  // RTTMs is at least the 3ms offset and below 60000, a bound the -61s pong would have exceeded.
  EXPECT_GE(c->State().RTTMs, 3.0);
  EXPECT_LT(c->State().RTTMs, 60000.0);
}

TEST_F(ClientTest, AnUnknownFrameTypeIsReportedOnceForTheClientsLife) {
  fake_->EditScript([](testsupport::FakeScript& s) { s.unknown_after_welcome = true; });
  auto c = StartLive(Opts());
  // 0x63 is type 99 written in hex.
  ASSERT_TRUE(Eventually([&] { return rec_->Count(rec_->logs, "0x63") == 1; }));
  ASSERT_TRUE(fake_->Send(99, "again"));
  fake_->Drop();
  ASSERT_TRUE(Eventually([&] { return c->State().Connects == 2; }));
  auto sent99 = [&] {
    auto f = fake_->Frames();
    return std::count_if(f.begin(), f.end(), [](const auto& x) { return !x.in && x.type == 99; });
  };
  // Three outgoing 99 frames are expected: one after each of the two welcomes and the explicit one
  // sent above.
  ASSERT_TRUE(Eventually([&] { return sent99() == 3; }));
  // Frames arrive in order: once this one is reported, the 99 before it was read.
  ASSERT_TRUE(fake_->Send(kPing, "12345678"));  // a PING from the mod is unknown too
  // Once 0x20 is logged, every earlier 99 has been read. The 0x63 line still appears only once,
  // across both links.
  ASSERT_TRUE(Eventually([&] { return rec_->Count(rec_->logs, "0x20") == 1; }));
  EXPECT_EQ(rec_->Count(rec_->logs, "伙伴模组发来了不认识的帧类型 0x63，忽略"), 1u);
}

TEST_F(ClientTest, EventsAndStatusReachTheCallbacks) {
  auto c = StartLive(Opts());
  ASSERT_TRUE(fake_->SendEvent({{"event", ""}}));  // dropped
  ASSERT_TRUE(fake_->Send(kEvent, "not json"));    // dropped
  ASSERT_TRUE(fake_->SendEvent({{"event", "companion_spawned"}, {"companion", 3}}));
  ASSERT_TRUE(fake_->Send(kStatus, R"({"companions":"x"})"));  // dropped
  ASSERT_TRUE(fake_->SendStatus({{"companions", {{{"id", 3}, {"name", "Bob"}}}}}));
  // Statuses are awaited last. Because frames arrive in order, every earlier event has been
  // handled by then, and one frame of each kind got through.
  ASSERT_TRUE(Eventually([&] { return rec_->Copy(rec_->statuses).size() == 1; }));
  auto events = rec_->Copy(rec_->events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "companion_spawned");
  EXPECT_EQ(events[0].companion, 3);
  EXPECT_EQ(rec_->Copy(rec_->statuses)[0].companions[0].name, "Bob");
  EXPECT_EQ(c->State().phase, Phase::kLive);
}

TEST_F(ClientTest, HaltWhileLiveSendsEndWithTheReason) {
  auto c = StartLive(Opts());
  c->halt("服务器已停止");
  ASSERT_TRUE(c->WaitDone(10s));
  // A halt after the client has stopped sends nothing: the END count stays 1 after a 100ms pause
  // and no second welcome happens.
  c->halt("第二次");
  ASSERT_TRUE(Eventually([&] { return fake_->Received(kEnd).size() == 1; }));
  EXPECT_EQ(fake_->Received(kEnd)[0].payload, "服务器已停止");
  EXPECT_EQ(c->State().phase, Phase::kStopped);
  EXPECT_FALSE(c->Err());
  EXPECT_TRUE(rec_->Copy(rec_->downs).empty());  // a stop on request is no failure
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake_->Received(kEnd).size(), 1u);
  EXPECT_EQ(fake_->Welcomed(), 1);
}

TEST_F(ClientTest, HaltDuringTheGreetingClosesWithoutEnd) {
  fake_->EditScript([](testsupport::FakeScript& s) { s.silent_hello = true; });
  auto c = Start(Opts());
  ASSERT_TRUE(Eventually([&] { return fake_->Received(kHello).size() == 1; }));
  // Halt must cut the unanswered greeting short rather than wait it out.
  const auto start = Clock::now();
  c->halt("不等了");
  ASSERT_TRUE(c->WaitDone(10s));
  EXPECT_LT(Clock::now() - start, 5s);  // not the 6 s greeting limit
  EXPECT_EQ(c->State().phase, Phase::kStopped);
  EXPECT_TRUE(fake_->Received(kEnd).empty());
  // Connects stays 0 because no WELCOME ever arrived.
  EXPECT_EQ(c->State().Connects, 0);
}

TEST_F(ClientTest, NudgeEndsTheWaitBetweenAttempts) {
  WriteConfig("enabled=false\n");
  Options o = Opts();
  // A 1ms window leaves retries on the 60s slow delay. Reaching live within Eventually therefore
  // depends on Nudge ending that wait.
  o.timings.quickWindow = 1ms;
  o.timings.slowDelay = 60s;
  auto c = Start(std::move(o));
  ASSERT_TRUE(Eventually([&] { return !c->State().LastError.empty(); }));
  WriteConfig("enabled=true\nport=" + std::to_string(port_) + "\ntoken=" + kToken + "\n");
  // The mod opens its port at its next look at the file; the nudged attempt comes after.
  ASSERT_TRUE(Eventually([&] { return fake_->Port() == port_; }));
  c->Nudge();
  ASSERT_TRUE(Eventually([&] { return c->State().phase == Phase::kLive; }));
}

TEST(GoDuration, RoundedAndWrittenWithUnits) {
  using std::chrono::milliseconds;
  // Each case rounds ms to the nearest multiple of unit, then writes it with units. For example,
  // 1500 at unit 1000 gives 2s, 50 at unit 100 rounds up to 100ms, 20 rounds down to 0s, and
  // 3600000 writes as 1h0m0s.
  struct Case {
    int64_t ms, unit;
    std::string out;
  } cases[] = {{500, 100, "500ms"},       {3000, 100, "3s"},    {1500, 100, "1.5s"},
               {10000, 1000, "10s"},      {15000, 1000, "15s"}, {1500, 1000, "2s"},
               {400, 1000, "0s"},         {20, 100, "0s"},      {90000, 1000, "1m30s"},
               {3600000, 1000, "1h0m0s"}, {50, 100, "100ms"}};
  for (const auto& c : cases) {
    EXPECT_EQ(GoDuration(milliseconds(c.ms), milliseconds(c.unit)), c.out) << c.ms;
  }
}

}  // namespace
}  // namespace th::companion
