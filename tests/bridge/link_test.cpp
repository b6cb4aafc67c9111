/*
 * Runs Client against a FakeMod in a temporary folder and checks the paths a link can take: live
 * streaming with pings and an end frame, a backed-up queue, busy and refused greetings, the
 * port-owner check on the token, protocol mismatches, reconnects, give-ups with their log lines,
 * configuration errors and Stop at each waiting point. The mod's configuration is prepared in the
 * folder before Client::Start. The link runs on its own thread, so tests poll State() with
 * Eventually or wait on Done() through Ended. The last test checks only the JSON form of State.
 */
#include "bridge/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "bridge/fake_mod.h"
#include "bridge/link_fixture.h"
#include "platform/local_conn.h"
#include "platform/port_owners.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/scoped_temp_dir.h"
#include "util/deadline.h"

namespace th::bridge {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// The handler records each PCM block's sequence number and the first samples under mu. It answers
// every ping with a pong that echoes its payload, followed by a 25-byte status, and it keeps the
// reason carried by the end frame. The test thread reads these values only under the same lock.
TEST(Client, LiveStreamsNumberedBlocksPingsAndEndsWithTheReason) {
  testsupport::ScopedTempDir tmp;
  std::mutex mu;
  std::vector<uint32_t> seqs;
  std::vector<int16_t> first_samples;
  std::string end_reason;
  std::atomic<bool> ended{false};
  FakeMod mod([&](FakePeer& peer, int) {
    if (!Greet(peer)) return;
    for (;;) {
      auto f = peer.Read();
      if (!f) return;
      std::lock_guard lock(mu);
      if (f->type == kPing) {
        peer.Write(kPong, f->payload);
        // The link must accept this 25-byte status, because the wait further down needs
        // State().Status with Source equal to 1.
        std::string st(25, '\0');
        st[0] = 2;
        st[4] = 1;
        peer.Write(kStatus, st);
      } else if (f->type == kPCM) {
        // A fatal assertion inside the lambda ends only the handler. A wrong size therefore shows
        // as this failure and then as missing sequence numbers.
        ASSERT_EQ(f->payload.size(), kPCMPayload);
        const auto* b = reinterpret_cast<const unsigned char*>(f->payload.data());
        // Bytes 0 to 3 hold a little-endian sequence number, so bytes 01 00 00 00 give 1. b[3] is
        // widened to uint32_t before the shift by 24 so that a top byte of 128 or more does not
        // overflow int.
        seqs.push_back(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
        if (first_samples.empty())
          first_samples = {int16_t(b[4] | b[5] << 8), int16_t(b[6] | b[7] << 8)};
      } else if (f->type == kEnd) {
        end_reason = f->payload;
        ended = true;
        return;
      }
    }
  });
  mod.Prepare(tmp.path());
  std::vector<std::string> logs;
  std::mutex logs_mu;
  auto link = Client::Start(Quick(tmp.path(), &logs, &logs_mu));
  // Send is refused before the first link, as the next test shows, so the test waits for kLive
  // before sending.
  ASSERT_TRUE(Eventually([&] { return link->State().Phase == kLive; }));
  // Only the first two of the 960 samples are non-zero, so they can be recognised when the block
  // arrives.
  std::vector<int16_t> block(960, 0);
  block[0] = -300;
  block[1] = 300;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(link->Send(block));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seqs.size() == 3;
  }));
  // RTTMs above zero shows that a pong answered one of the pings, which Quick sends every 50ms.
  // Source 1 shows that the status frame was parsed.
  ASSERT_TRUE(Eventually([&] {
    State s = link->State();
    return s.RTTMs > 0 && s.Status && s.Status->Source == 1;
  }));
  // Stop sends an end frame carrying this reason, and the handler stores it in end_reason.
  link->Stop("房主停止了共享");
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seqs, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(first_samples, (std::vector<int16_t>{-300, 300}));
    EXPECT_EQ(end_reason, "房主停止了共享");
  }
  State s = link->State();
  EXPECT_EQ(s.Phase, kStopped);
  // Sent counts the three blocks that were written. Connects counts one completed greeting.
  // ModVersion comes from the WELCOME that Greet wrote.
  EXPECT_EQ(s.Sent, 3u);
  EXPECT_EQ(s.Dropped, 0u);
  EXPECT_EQ(s.Connects, 1);
  EXPECT_EQ(s.ModVersion, "0.2.0");
  EXPECT_EQ(s.Addr, "127.0.0.1:" + std::to_string(mod.port()));
  EXPECT_FALSE(link->Err());
  EXPECT_FALSE(link->Send(block));
  link->Stop("again");  // returns at once, sends nothing more
  // Log lines are appended from the link's thread, so they are read under logs_mu.
  std::lock_guard lock(logs_mu);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "已连上桥接模组（127.0.0.1:" + std::to_string(mod.port()) +
                         "，模组 0.2.0），当前听众 2 位");
  // No log line may contain the token.
  for (const auto& l : logs) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

// With no configuration the link never goes live. A block sent then is counted by EarlyDrops, and
// State().Dropped stays at zero.
TEST(Client, BlocksBeforeTheFirstLinkAreNotShownAsDrops) {
  testsupport::ScopedTempDir tmp;  // no configuration: never live
  auto link = Client::Start(Quick(tmp.path()));
  std::vector<int16_t> block(960);
  EXPECT_FALSE(link->Send(block));
  EXPECT_EQ(link->State().Dropped, 0u);
  EXPECT_EQ(link->EarlyDrops(), 1u);
}

TEST(Client, AFullQueueDropsTheOldestBlock) {
  testsupport::ScopedTempDir tmp;
  std::atomic<bool> release{false};
  // The handler greets and then stops reading until release is set, so written frames back up on
  // the link's side.
  FakeMod mod([&](FakePeer& peer, int) {
    if (!Greet(peer)) return;
    while (!release) std::this_thread::sleep_for(10ms);
  });
  SetAtExit release_at_end{release};
  mod.Prepare(tmp.path());
  Options o = Quick(tmp.path());
  // An hour between pings keeps ping frames out of the queue for the whole test.
  o.pingEvery = 1h;
  auto link = Client::Start(o);
  ASSERT_TRUE(Eventually([&] { return link->State().Phase == kLive; }));
  // A big block fills the socket buffers so that the queue backs up behind the writer.
  std::vector<int16_t> block(960, 1);
  int queued = 0;
  for (int i = 0; i < 2000; ++i) queued += link->Send(block) ? 1 : 0;
  EXPECT_EQ(queued, 2000);  // room is always made by dropping the oldest
  // Some blocks had to be dropped to make room for the 2000 that were accepted.
  EXPECT_GT(link->State().Dropped, 0u);
  // Lets the handler return before Stop is called.
  release = true;
  link->Stop("");
}

// The mod answers every HELLO with error code 3. The link treats this as busy and keeps dialing
// until Quick's BusyWait of 1000ms has passed, which is why the elapsed time is at least that long
// and the message says 1s.
TEST(Client, BusyFromTheStartGivesUpAfterBusyWait) {
  testsupport::ScopedTempDir tmp;
  FakeMod mod([&](FakePeer& peer, int) {
    if (peer.Read())
      peer.Write(kError, ErrorPayload(3, "已经有一个广播连接：「别人」，请等它结束"));
  });
  mod.Prepare(tmp.path());
  const auto start = std::chrono::steady_clock::now();
  auto link = Client::Start(Quick(tmp.path()));
  ASSERT_TRUE(Ended(*link));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(link->Err());
  EXPECT_EQ(link->Err()->message(),
            "已经有别的广播连接（可能是另一台电脑上的 Tarnhold）。等了 1s 还没结束。");
  State s = link->State();
  EXPECT_TRUE(s.Busy);
  EXPECT_EQ(s.Phase, kStopped);
  // The LastError in State is the same text that Err() returns.
  EXPECT_EQ(s.LastError, link->Err()->message());
  // The mod's accept thread may count the last dial after the link has given up.
  EXPECT_TRUE(Eventually([&] { return mod.connections() > 2; })) << mod.connections();
}

// Error codes 1 and 5 do not end the link at once. It dials again until Quick's Grace of 400ms, so
// more than two connections are seen, and unlike code 3 these codes leave Busy false.
TEST(Client, WrongTokenAndSwitchedOffAreRetriedUntilGrace) {
  for (int code : {1, 5}) {
    SCOPED_TRACE(code);
    testsupport::ScopedTempDir tmp;
    FakeMod mod([&](FakePeer& peer, int) {
      if (peer.Read()) peer.Write(kError, ErrorPayload(code, ""));
    });
    mod.Prepare(tmp.path());
    auto link = Client::Start(Quick(tmp.path()));
    ASSERT_TRUE(Ended(*link));
    ASSERT_TRUE(link->Err());
    EXPECT_EQ(link->Err()->message(),
              fmt::format("桥接模组拒绝了连接：错误码 {}（{}）", code, ModErrorLabel(code)));
    EXPECT_TRUE(Eventually([&] { return mod.connections() > 2; })) << mod.connections();
    EXPECT_FALSE(link->State().Busy);
  }
}

// CheckPort is replaced by platform::tokenPortCheck with a chosen pid. Only the pid of this
// process, where FakeMod listens, leads to a greeting. The other pids must end the link without
// the mod ever reading a HELLO.
TEST(Client, TheTokenGoesOnlyToAListenerOfTheServer) {
  testsupport::ScopedTempDir tmp;
  std::atomic<int> hellos{0};
  FakeMod mod([&](FakePeer& peer, int) {
    if (!Greet(peer)) return;
    ++hellos;
    while (peer.Read()) {
    }
  });
  mod.Prepare(tmp.path());
  // The mod listens in this process: a server of another process (here one that is
  // neither this process nor the leader of its group) does not hold the port.
  int stranger = 1;
  while (stranger == ::getpid() || stranger == ::getpgrp()) ++stranger;
  const std::string refusal = fmt::format("端口 {} 不是这台服务器开的，没有发令牌", mod.port());
  struct Case {
    int pid;
    bool live;
  } cases[] = {{stranger, false}, {0, false}, {::getpid(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    Options o = Quick(tmp.path());
    o.CheckPort = [pid = c.pid](int port) { return platform::tokenPortCheck(port, pid); };
    // Connections are counted per case, because one mod serves all three links.
    const int before = mod.connections();
    auto link = Client::Start(o);
    if (c.live) {
      EXPECT_TRUE(Eventually([&] { return link->State().Phase == kLive; }));
      // The mod counts the greeting after its answer, which the link may see first.
      EXPECT_TRUE(Eventually([&] { return hellos.load() == 1; })) << hellos.load();
      link->Stop("x");
      continue;
    }
    ASSERT_TRUE(Ended(*link));
    ASSERT_TRUE(link->Err());
    EXPECT_TRUE(link->Err()->message().starts_with(refusal)) << link->Err()->message();
    EXPECT_EQ(link->State().LastError, link->Err()->message());
    // Dialled again and again, greeted never.
    EXPECT_TRUE(Eventually([&] { return mod.connections() > before + 1; }))
        << mod.connections() - before;
    // The handler counts only completed greetings, so zero means no HELLO carrying the token
    // reached the mod, even though it was dialled again and again.
    EXPECT_EQ(hellos.load(), 0);
  }
}

// Each case answers the HELLO with one frame the link cannot accept: error code 2 or 4, a WELCOME
// cut to 10 bytes, a WELCOME for 44100 Hz, or a frame of an unexpected type.
TEST(Client, ProtocolMismatchesEndTheLinkAtOnce) {
  struct Case {
    uint8_t type;
    std::string payload;
    std::string want;
  } cases[] = {
      {kError, ErrorPayload(2, "协议版本不支持：收到 1，模组支持 2"),
       "桥接模组拒绝了连接：错误码 2（协议版本不支持）：协议版本不支持：收到 1，模组支持 2"},
      {kError, ErrorPayload(4, "HELLO 太短"),
       "桥接模组拒绝了连接：错误码 4（协议错误）：HELLO 太短"},
      {kWelcome, WelcomePayload().substr(0, 10), "桥接模组的欢迎信息不对。：WELCOME 太短：10 字节"},
      {kWelcome, WelcomePayload(1, 44100),
       "桥接模组的欢迎信息不对。：协议 1、44100 Hz、每帧 960 个采样、1 声道（Tarnhold 要的是协议 "
       "1、48000 Hz、960 个采样、单声道）"},
      {kPong, "", "桥接模组的欢迎信息不对。：收到意外的帧类型 0x21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testsupport::ScopedTempDir tmp;
    FakeMod mod([&](FakePeer& peer, int) {
      if (peer.Read()) peer.Write(c.type, c.payload);
    });
    mod.Prepare(tmp.path());
    auto link = Client::Start(Quick(tmp.path()));
    ASSERT_TRUE(Ended(*link));
    ASSERT_TRUE(link->Err());
    EXPECT_EQ(link->Err()->message(), c.want);
    // There is exactly one connection, because none of these cases is retried.
    EXPECT_EQ(mod.connections(), 1);
    EXPECT_EQ(link->State().Phase, kStopped);
  }
}

// The handler's second argument numbers connections from 1. The first connection is greeted and
// then ended by the mod, while later ones stay open. Connects therefore reaches 2, and LastError
// keeps the reason from the first end.
TEST(Client, AnEndFromTheModIsRetriedAndReconnects) {
  testsupport::ScopedTempDir tmp;
  FakeMod mod([&](FakePeer& peer, int n) {
    if (!Greet(peer)) return;
    if (n == 1) {
      peer.Write(kEnd, "");
      return;
    }
    while (peer.Read()) {
    }
  });
  mod.Prepare(tmp.path());
  std::vector<std::string> logs;
  std::mutex logs_mu;
  auto link = Client::Start(Quick(tmp.path(), &logs, &logs_mu));
  ASSERT_TRUE(Eventually([&] { return link->State().Connects == 2; }));
  State s = link->State();
  EXPECT_EQ(s.LastError, "桥接模组结束了连接");
  link->Stop("");
  std::lock_guard lock(logs_mu);
  // The end from the mod is logged together with the delay before the next dial.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "桥接模组结束了连接；100ms 后重连"), logs.end());
}

// The configuration is written directly, naming a free port with no listener. Every dial fails
// until Grace runs out, and the final error adds the hint that the mod may not be loaded.
TEST(Client, AServerThatNeverListensGivesUpWithTheHint) {
  testsupport::ScopedTempDir tmp;
  const int port = testsupport::FreePort();
  ASSERT_TRUE(WriteFileAtomic(ConfigPath(tmp.path()), "enabled=true\nport=" + std::to_string(port) +
                                                          "\ntoken=" + std::string(kToken) + "\n"));
  auto link = Client::Start(Quick(tmp.path()));
  ASSERT_TRUE(Ended(*link));
  ASSERT_TRUE(link->Err());
  const std::string msg = link->Err()->message();
  EXPECT_TRUE(msg.starts_with("连不上桥接模组（127.0.0.1:" + std::to_string(port) + "）：")) << msg;
  EXPECT_TRUE(msg.ends_with("（桥接模组可能没有加载，或者音乐共享端口没打开）")) << msg;
  EXPECT_EQ(link->State().Phase, kStopped);
}

// An injected dial fails at once. With a 5ms RetryDelay, the link retries many times within the
// 700ms Grace.
TEST(Client, QuietFailuresAreLoggedOnTheFirstAndEveryThirtieth) {
  testsupport::ScopedTempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(ConfigPath(tmp.path()),
                              "enabled=true\nport=24470\ntoken=" + std::string(kToken) + "\n"));
  std::vector<std::string> logs;
  std::mutex logs_mu;
  Options o = Quick(tmp.path(), &logs, &logs_mu);
  o.Grace = 700ms;
  o.RetryDelay = 5ms;
  std::atomic<int> dials{0};
  o.dial = [&](int, std::stop_token) -> Result<Conn> {
    ++dials;
    return Error("Connection refused");
  };
  auto link = Client::Start(o);
  ASSERT_TRUE(Ended(*link));
  std::lock_guard lock(logs_mu);
  int retries = 0;
  for (const auto& l : logs) {
    // The 5ms delay appears as 0s in the retry line.
    if (l == "连不上桥接模组（127.0.0.1:24470）：Connection refused；0s 后重连") ++retries;
  }
  // The last failure gave up instead of retrying.
  EXPECT_GT(dials.load(), 30);
  // Every dial but the last is retried, and a retry line is logged on failure 1 and on every
  // thirtieth failure. For example, 31 dials give retries 1 to 30, logged at 1 and at 30, and 1 +
  // 30/30 = 2.
  EXPECT_EQ(retries, 1 + (dials.load() - 1) / 30);
  // The give-up line is the last log line and carries the hint.
  EXPECT_EQ(logs.back(),
            "放弃连接桥接模组：连不上桥接模组（127.0.0.1:24470）：Connection "
            "refused（桥接模组可能没有加载，或者音乐共享端口没打开）");
}

// A missing file and enabled=false both end the link with an error whose detail is a ConfigError.
TEST(Client, AnUnusableConfigurationIsReportedItself) {
  struct Case {
    std::string file;  // none: no file
    std::string want;
  } cases[] = {
      {"", "没有桥接模组的配置文件 config/tarnhold/duravuravad.properties"},
      {"enabled=false\n", "桥接模组的配置不能用：配置里 enabled 不是 true"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedTempDir tmp;
    if (!c.file.empty()) {
      ASSERT_TRUE(WriteFileAtomic(ConfigPath(tmp.path()), c.file));
    }
    auto link = Client::Start(Quick(tmp.path()));
    ASSERT_TRUE(Ended(*link));
    ASSERT_TRUE(link->Err());
    EXPECT_EQ(link->Err()->message(), c.want);
    EXPECT_NE(link->Err()->DetailOf<ConfigError>(), nullptr);
  }
}

// A 255-byte token still fits the one-byte length that Greet reads at p[2]. A token of 256 bytes
// is refused by the link itself with its own message.
TEST(Client, TokenOf255BytesIsSentAnd256EndsTheLink) {
  for (size_t len : {255u, 256u}) {
    SCOPED_TRACE(len);
    testsupport::ScopedTempDir tmp;
    const std::string token(len, 't');
    std::atomic<bool> greeted{false};
    FakeMod mod([&](FakePeer& peer, int) {
      if (!Greet(peer, token)) return;
      greeted = true;
      while (peer.Read()) {
      }
    });
    mod.Prepare(tmp.path(), token);
    auto link = Client::Start(Quick(tmp.path()));
    if (len == 255) {
      EXPECT_TRUE(Eventually([&] { return link->State().Phase == kLive; }));
      // The mod counts the greeting after its answer, which the link may already have read.
      EXPECT_TRUE(Eventually([&] { return greeted.load(); }));
    } else {
      ASSERT_TRUE(Ended(*link));
      ASSERT_TRUE(link->Err());
      EXPECT_EQ(link->Err()->message(), "令牌不能超过 255 字节");
    }
  }
}

// Three links are stopped at three waiting points: inside a dial that returns only once its
// stop_token is set, inside a greeting that the silent mod never answers, and before a NotBefore
// an hour ahead. In each case Stop returns and Phase is kStopped.
TEST(Client, StopBreaksADialAGreetingAndWaitingForNotBefore) {
  testsupport::ScopedTempDir tmp;
  // A dial that only ends when it is cancelled.
  std::atomic<bool> dialing{false};
  FakeMod silent([&](FakePeer& peer, int) { (void)peer.Read(30s); });
  silent.Prepare(tmp.path());
  Options o = Quick(tmp.path());
  o.dial = [&](int, std::stop_token stop) -> Result<Conn> {
    dialing = true;
    util::WaitAny({stop});
    // Returns only after the stop is requested.
    return platform::ErrConnClosed;
  };
  auto during_dial = Client::Start(o);
  ASSERT_TRUE(Eventually([&] { return dialing.load(); }));
  during_dial->Stop("x");
  EXPECT_EQ(during_dial->State().Phase, kStopped);
  // A stop during a dial records no error.
  EXPECT_FALSE(during_dial->Err());

  auto during_greeting = Client::Start(Quick(tmp.path()));
  ASSERT_TRUE(Eventually([&] { return silent.connections() == 1; }));
  during_greeting->Stop("x");
  EXPECT_EQ(during_greeting->State().Phase, kStopped);
  // The link was stopped before any greeting completed, so Connects stays 0.
  EXPECT_EQ(during_greeting->State().Connects, 0);

  Options later = Quick(tmp.path());
  later.NotBefore = std::chrono::steady_clock::now() + 1h;
  auto waiting = Client::Start(later);
  waiting->Stop("x");
  EXPECT_EQ(waiting->State().Phase, kStopped);
  // The waiting link never dialed, so the silent mod still counts only the greeting link's
  // connection.
  EXPECT_EQ(silent.connections(), 1);
}

// Since, set to a default SysTime, prints as the epoch. Optional fields left empty are missing
// from the JSON, and each one appears once it is set.
TEST(State, JsonLeavesOutWhatIsEmpty) {
  State s{.Phase = std::string(kRetrying), .Sent = 5, .Dropped = 1, .Connects = 2};
  s.Since = util::SysTime{};
  EXPECT_EQ(
      ToJson(s).dump(),
      R"({"phase":"retrying","since":"1970-01-01T00:00:00Z","sent":5,"dropped":1,"connects":2})");
  s.Addr = "127.0.0.1:24470";
  s.ModVersion = "0.2.0";
  s.Status = LinkStatus{.Listeners = 2};
  s.RTTMs = 1.5;
  s.LastError = "x";
  s.Busy = true;
  const OrderedJson j = ToJson(s);
  EXPECT_EQ(j["addr"], "127.0.0.1:24470");
  EXPECT_EQ(j["modVersion"], "0.2.0");
  EXPECT_EQ(j["status"]["listeners"], 2);
  EXPECT_EQ(j["rttMs"], 1.5);
  EXPECT_EQ(j["lastError"], "x");
  EXPECT_EQ(j["busy"], true);
}

}  // namespace
}  // namespace th::bridge
