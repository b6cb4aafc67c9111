#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "util/thread_start.h"
#include "web/front.h"
#include "web/front_fixture.h"
#include "web/raw_client.h"

// How many connections a front keeps, who gives way near its cap, and the threads that
// serve them.
namespace th::web {
namespace {

using testing::FrontTest;
using testing::Get;
using testing::RawClient;
using testsupport::Eventually;

// A connection that keeps the front waiting, once the server has heard it (or closed
// it): a body that never comes (the server asks for it), or a reply that is never read.
std::unique_ptr<RawClient> Stalled(int port, const std::string& via, bool body) {
  auto c = std::make_unique<RawClient>(port, via, 2048);
  c->Send(body ? "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                 "Content-Length: 1000\r\n\r\n"
               : Get("/large"));
  EXPECT_TRUE(c->HeardBack());
  return c;
}

TEST_F(FrontTest, ConnectionsStalledByTheirClientsGiveWayNearTheCapAfterTheGrace) {
  struct Case {
    std::string name;
    std::chrono::milliseconds grace;
    bool served;
  } cases[] = {
      {"past the grace", std::chrono::milliseconds(0), true},
      {"within the grace", std::chrono::hours(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontOptions o;
    o.max_connections = 16;
    o.max_per_peer = 4;
    o.local_peer = [](const std::string& address) { return address == "127.0.0.1"; };
    o.stuck_grace = c.grace;
    o.body_idle = o.write_idle = o.pace_grace = std::chrono::hours(1);
    Start(o);
    // More than the cap: six from each of five peers of the LAN (two beyond their share),
    // then from this computer until the front holds what it will (all of the cap, or,
    // where they give way, up to where newcomers start to push them out).
    std::vector<std::unique_ptr<RawClient>> held;
    for (int peer = 0; peer < 5; ++peer) {
      for (int i = 0; i < 6; ++i) {
        held.push_back(Stalled(front_->port(), fmt::format("127.0.0.{}", peer + 2), i % 2 == 0));
      }
    }
    const int holds = c.served ? 14 : 16;
    for (int i = 0; i < 200 && front_->OpenConnections() < holds; ++i) {
      held.push_back(Stalled(front_->port(), "", i % 2 == 0));
    }
    ASSERT_GE(front_->OpenConnections(), holds);
    // A newcomer is served three times out of three while they hold, or, while none of
    // them may give way yet, told to come back and closed at once.
    for (int i = 0; i < 3; ++i) {
      RawClient fresh(front_->port());
      fresh.Send(Get("/"));
      std::string got = fresh.ReadUntil("\r\n\r\nok");
      if (c.served) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << i << ": " << got.substr(0, 40);
      } else {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << i << ": " << got.substr(0, 40);
        EXPECT_TRUE(fresh.ClosedByServer());
      }
    }
    EXPECT_LE(front_->OpenConnections(), 16 + 2 + o.credential_room);
    front_->Stop(std::chrono::seconds(10));
  }
}

TEST_F(FrontTest, AnUploadGoesThroughChurnNearTheCap) {
  struct Case {
    std::string name;
    std::string via;  // 127.0.0.2 stands for a peer of the LAN
    std::chrono::milliseconds grace;
    bool credential;
    bool served;
  } cases[] = {
      // Each of its waits is short, though together they pass the grace.
      {"moving steadily", "", std::chrono::milliseconds(2000), false, true},
      {"moving steadily, from the LAN", "127.0.0.2", std::chrono::milliseconds(2000), false, true},
      // Every wait is past the grace: only the credential keeps it.
      {"with a credential", "", std::chrono::milliseconds(0), true, true},
      {"with a credential, from the LAN", "127.0.0.2", std::chrono::milliseconds(0), true, true},
      {"without a credential", "", std::chrono::milliseconds(0), false, false},
  };
  constexpr int kPieces = 150;
  constexpr size_t kPiece = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontOptions o;
    o.max_connections = 16;
    o.local_peer = [](const std::string& address) { return address == "127.0.0.1"; };
    o.stuck_grace = c.grace;
    o.body_idle = o.pace_grace = std::chrono::hours(1);
    Start(o);
    body_bytes_ = 0;
    RawClient upload(front_->port(), c.via);
    upload.Send(
        fmt::format("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Expect: 100-continue\r\n"
                    "Content-Length: {}\r\n\r\n",
                    c.credential ? "X-Token: t\r\n" : "", kPieces * kPiece));
    ASSERT_NE(upload.ReadUntil("100 Continue\r\n\r\n").find("\r\n\r\n"), std::string::npos);
    upload.ReadSome(std::chrono::milliseconds(0));  // what was got so far
    // Streams fill the cap beside it (busy, they never give way), and new connections
    // keep coming, each of which would take the slot of one that gives way.
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 14; ++i) {
      streams.push_back(std::make_unique<RawClient>(front_->port()));
      streams.back()->Send(Get("/stream"));
      ASSERT_NE(streams.back()->ReadUntil("tick").find("tick"), std::string::npos);
    }
    for (int i = 0; i < kPieces && upload.Send(std::string(kPiece, 'u')); ++i) {
      RawClient newcomer(front_->port());
      newcomer.Send(Get("/"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string got = upload.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.starts_with("HTTP/1.1 200 "), c.served) << got.substr(0, 80);
    if (c.served) EXPECT_EQ(body_bytes_, static_cast<int>(kPieces * kPiece));
    front_->Stop(std::chrono::seconds(10));
  }
}

TEST_F(FrontTest, PastAFullCapOnlyTheTokenIsServedAndBusyOnesKeepWorking) {
  FrontOptions o;
  o.max_connections = 8;
  o.credential_room = 2;
  o.stuck_grace = std::chrono::hours(1);
  Start(o);
  // Eight streams: busy connections, which no newcomer may push out (not even once their
  // clients stop reading: the grace is long).
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(front_->port()));
    ASSERT_TRUE(held.back()->connected());
    held.back()->Send(Get("/stream"));
    ASSERT_NE(held.back()->ReadUntil("tick").find("tick"), std::string::npos);
  }
  ASSERT_EQ(front_->OpenConnections(), 8);
  // Newcomers in turn: a stranger is told to come back and closed, the token is served.
  for (int i = 0; i < 10; ++i) {
    RawClient extra(front_->port());
    extra.Send(Get("/"));
    EXPECT_TRUE(extra.ReadUntil("HTTP").starts_with("HTTP/1.1 503 ")) << i;
    EXPECT_TRUE(extra.ClosedByServer());
    RawClient token(front_->port());
    token.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: t\r\n\r\n");
    EXPECT_TRUE(token.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 ")) << i;
    // The token's own connection holds its place past the cap until it goes.
    token.Close();
    ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 8; }));
  }
  // Strangers that never finish their head hold the room past the cap until newer ones
  // push them out: the token still finds its place there.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<RawClient>(front_->port()));
    silent.back()->Send("GET / HTTP/1.1\r\n");
    if (i >= 2) EXPECT_TRUE(silent[i - 2]->ClosedByServer()) << i;
    ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 8 + std::min(i + 1, 2); }));
  }
  RawClient token(front_->port());
  token.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: t\r\n\r\n");
  EXPECT_TRUE(token.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
  // The streams still run, and the room past the cap keeps its bound.
  for (auto& h : held) EXPECT_FALSE(h->ClosedByServer(std::chrono::milliseconds(50)));
  EXPECT_TRUE(Eventually([&] { return front_->OpenConnections() <= 8 + 2; }));
  // Once the old ones go, a new one is served.
  held.clear();
  silent.clear();
  token.Close();
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 0; }));
  RawClient fresh(front_->port());
  fresh.Send(Get("/"));
  EXPECT_TRUE(fresh.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
}

TEST_F(FrontTest, TheTokenIsAnsweredThroughABurstPastTheCap) {
  // The real cap. No connection of the burst may give way: each is busy in a handler, or
  // has begun a head it never ends.
  FrontOptions o;
  o.stuck_grace = o.header_deadline = std::chrono::hours(1);
  Start(o);
  ASSERT_EQ(o.max_connections, 1024);
  constexpr int kBurst = 1100;
  // Both ends of every connection are this process's (Listen has raised the limit as far
  // as the system lets it).
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * (kBurst + 200)) GTEST_SKIP() << "too few descriptors allowed";
  std::vector<std::unique_ptr<RawClient>> burst;
  std::atomic<bool> burst_done = false;
  std::thread opener([&] {
    for (int i = 0; i < kBurst; ++i) {
      auto c = std::make_unique<RawClient>(front_->port());
      c->Send(i % 10 == 0 ? Get("/hold") : "GET /never-ends HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      burst.push_back(std::move(c));
    }
    burst_done = true;
  });
  // Token probes while the burst comes, and then while it holds the cap.
  int probes = 0, answered = 0;
  auto probe = [&] {
    RawClient c(front_->port());
    c.Send("GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: t\r\n\r\n");
    ++probes;
    answered += c.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 ") ? 1 : 0;
  };
  while (!burst_done) probe();
  opener.join();
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() >= o.max_connections; }));
  for (int i = 0; i < 20; ++i) probe();
  EXPECT_EQ(answered, probes);
  EXPECT_TRUE(Eventually(
      [&] { return front_->OpenConnections() <= o.max_connections + o.credential_room; }));
  Release();
}

TEST_F(FrontTest, IdleConnectionsGiveWayToNewOnesNearTheCap) {
  FrontOptions o;
  o.max_connections = 8;
  o.stuck_grace = std::chrono::milliseconds(0);
  Start(o);
  // Seven connections that never send a byte (past the grace a new connection has for its
  // first bytes), up to where newcomers start to push the longest waiting out.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 7; ++i) {
    idle.push_back(std::make_unique<RawClient>(front_->port()));
    ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == i + 1; }));
  }
  // Newcomers are served: each closes the connection that has waited longest.
  for (int i = 0; i < 4; ++i) {
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
      RawClient fresh(front_->port());
      fresh.Send(Get("/"));
      served = fresh.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 ");
    }
    EXPECT_TRUE(served) << i;
  }
  EXPECT_TRUE(idle[0]->ClosedByServer());
  EXPECT_LE(front_->OpenConnections(), 8);
}

TEST_F(FrontTest, APeerHoldsAtMostItsShareWhileThisComputerHasNone) {
  const std::string lan = testing::LANAddress();
  if (lan.empty()) GTEST_SKIP() << "no address besides loopback";
  FrontOptions o;
  o.max_per_peer = 3;
  auto f = Front::Listen("0.0.0.0", 0, o);
  ASSERT_TRUE(f) << f.error().message();
  front_ = std::move(*f);
  ASSERT_TRUE(front_->Serve([](Request&, Response& res) { res.SetContent("ok", "text/plain"); }));
  std::vector<std::unique_ptr<RawClient>> from_lan;
  for (int i = 0; i < 3; ++i) {
    from_lan.push_back(std::make_unique<RawClient>(front_->port(), lan));
    ASSERT_TRUE(from_lan.back()->connected());
  }
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 3; }));
  RawClient fourth(front_->port(), lan);
  fourth.Send(Get("/"));
  EXPECT_TRUE(fourth.ClosedByServer());
  EXPECT_EQ(fourth.ReadUntil("HTTP"), "");
  // This computer is not counted against any share.
  std::vector<std::unique_ptr<RawClient>> local;
  for (int i = 0; i < 6; ++i) {
    local.push_back(std::make_unique<RawClient>(front_->port()));
    local.back()->Send(Get("/"));
    EXPECT_TRUE(local.back()->ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 ")) << i;
  }
  // A peer's connection that goes gives its place back.
  from_lan.pop_back();
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 8; }));
  RawClient again(front_->port(), lan);
  again.Send(Get("/"));
  EXPECT_TRUE(again.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
}

TEST_F(FrontTest, ConnectionWhoseThreadCannotStartIsDroppedAndOthersGoOn) {
  auto fail = std::make_shared<std::atomic<bool>>(true);
  FrontOptions o;
  o.start_thread = [fail](std::function<void()> fn) {
    if (fail->load()) return false;
    std::thread(std::move(fn)).detach();
    return true;
  };
  Start(o);
  RawClient dropped(front_->port());
  dropped.Send(Get("/"));
  EXPECT_TRUE(dropped.ClosedByServer());
  EXPECT_EQ(dropped.ReadUntil("HTTP"), "");
  fail->store(false);
  RawClient served(front_->port());
  served.Send(Get("/"));
  EXPECT_TRUE(served.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
}

// The same through the program's own thread starts: a connection the system gives no
// request thread is dropped, and the front serves the next one.
TEST_F(FrontTest, ConnectionWithoutARequestThreadFromTheSystemIsDroppedAndOthersGoOn) {
  Start();
  {
    util::ThreadStartFailure failure;
    RawClient dropped(front_->port());
    dropped.Send(Get("/"));
    EXPECT_TRUE(dropped.ClosedByServer());
    EXPECT_EQ(dropped.ReadUntil("HTTP"), "");
    EXPECT_GE(failure.refused(), 1);
  }
  RawClient served(front_->port());
  served.Send(Get("/"));
  EXPECT_TRUE(served.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
}

// A front whose reactor the system will not start says so and stops as any other.
TEST(FrontServe, AReactorTheSystemWillNotStartIsReported) {
  auto f = Front::Listen("127.0.0.1", 0, {});
  ASSERT_TRUE(f) << f.error().message();
  {
    util::ThreadStartFailure failure;
    Status st = (*f)->Serve([](Request&, Response& res) { res.SetContent("ok", "text/plain"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), util::ThreadStartError().message());
  }
  (*f)->Stop(std::chrono::seconds(5));
  EXPECT_EQ((*f)->OpenConnections(), 0);
}

// Counts the request threads a front starts.
FrontOptions CountingThreads(std::shared_ptr<std::atomic<int>> started, int pool,
                             std::chrono::milliseconds extra_after) {
  FrontOptions o;
  o.request_threads = pool;
  o.extra_thread_after = extra_after;
  o.start_thread = [started](std::function<void()> fn) {
    ++*started;
    std::thread(std::move(fn)).detach();
    return true;
  };
  return o;
}

TEST_F(FrontTest, RequestsInFlightShareASmallPoolOfThreads) {
  auto started = std::make_shared<std::atomic<int>>(0);
  Start(CountingThreads(started, 2, std::chrono::hours(1)));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawClient>(front_->port()));
    clients.back()->Send(Get("/slow"));
  }
  for (auto& c : clients) EXPECT_TRUE(c->ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
  // The two of the pool, and the one that watches for work that waits too long.
  EXPECT_LE(started->load(), 3);
}

TEST_F(FrontTest, ARequestThatWaitsTooLongForThePoolGetsAThreadOfItsOwn) {
  auto started = std::make_shared<std::atomic<int>>(0);
  Start(CountingThreads(started, 1, std::chrono::milliseconds(20)));
  RawClient held(front_->port());
  held.Send(Get("/hold"));
  ASSERT_TRUE(Eventually([&] { return handled_ == 1; }));
  // The one pool thread is held; the next request is still answered.
  RawClient next(front_->port());
  next.Send(Get("/"));
  EXPECT_TRUE(next.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
  Release();
  EXPECT_TRUE(held.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
}

TEST_F(FrontTest, AnEventStreamLeavesThePool) {
  auto started = std::make_shared<std::atomic<int>>(0);
  Start(CountingThreads(started, 1, std::chrono::hours(1)));
  RawClient stream(front_->port());
  stream.Send(Get("/stream"));
  ASSERT_NE(stream.ReadUntil("tick").find("tick"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    RawClient other(front_->port());
    other.Send(Get("/"));
    EXPECT_TRUE(other.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
  }
  EXPECT_FALSE(stream.ClosedByServer(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace th::web
