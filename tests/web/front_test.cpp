#include "web/front.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.h"
#include "support/eventually.h"
#include "web/head.h"
#include "web/http.h"
#include "web/raw_client.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::RawClient;
using testsupport::Eventually;

constexpr size_t kLargeReply = 1 << 20;

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Sends `piece` every `every`, at most `times` times, until the server answers; what
// came back of the answer ("" when it never did).
std::string TrickleUntilAnswered(RawClient& c, std::string_view piece,
                                 std::chrono::milliseconds every, int times) {
  std::string got;
  for (int i = 0; i < times && got.empty(); ++i) {
    if (!c.Send(piece)) break;
    got = c.ReadUntil("HTTP/1.1", every);
  }
  return got;
}

// Writes of every awkward size, from one byte to several MiB, and one empty write.
const std::vector<size_t>& BigWrites() {
  static const std::vector<size_t> sizes = {1,     2, 15,      16, 17, 4095,    65535,  65536,
                                            65537, 0, 1 << 20, 3,  5,  3 << 20, 100000, 1};
  return sizes;
}

// The text the writes take in turn: no byte repeats where it stood 251 bytes before, so
// a byte lost, doubled or moved shows.
const std::string& BigText() {
  static const std::string text = [] {
    size_t total = 0;
    for (size_t size : BigWrites()) total += size;
    std::string t(total, '\0');
    for (size_t i = 0; i < total; ++i) t[i] = static_cast<char>((i * 31 + i / 251) % 251);
    return t;
  }();
  return text;
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::IgnoreBrokenPipe(); }
  void TearDown() override {
    Release();
    if (front_) front_->Stop(std::chrono::seconds(10));
  }

  // Lets every "/hold" request go.
  void Release() {
    std::lock_guard lock(hold_mu_);
    released_ = true;
    hold_cv_.notify_all();
  }

  // Serves: "/peer" answers the peer's port, "/body" the request body (or its error),
  // "/stream" streams "tick" until the sink fails, "/big" streams BigWrites() of
  // BigText() through a small send buffer, "/hold" answers once Release() is called,
  // "/slow" after 20 ms, "/large" kLargeReply bytes (not a stream) through a small send
  // buffer, anything else "ok".
  void Start(FrontOptions options = {}) {
    auto f = Front::Listen("127.0.0.1", 0, std::move(options));
    ASSERT_TRUE(f) << f.error().message();
    front_ = std::move(*f);
    front_->Serve([this](Request& req, Response& res) {
      ++handled_;
      if (req.path == "/peer") return res.SetContent(std::to_string(req.remote_port), "text/plain");
      if (req.path == "/body") {
        std::string body;
        char buf[256];
        while (true) {
          Result<size_t> n = req.body->ReadSome(buf, sizeof(buf));
          if (!n) {
            res.status = 400;
            return res.SetContent(n.error().message(), "text/plain");
          }
          if (*n == 0) break;
          body_bytes_ += static_cast<int>(*n);
          body.append(buf, *n);
        }
        return res.SetContent(body, "text/plain");
      }
      if (req.path == "/stream") {
        res.stream = [](DataSink& sink) {
          while (sink.Write("tick\n")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        return;
      }
      if (req.path == "/big") {
        int small = 4096;
        ::setsockopt(req.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        res.stream = [](DataSink& sink) {
          std::string_view text = BigText();
          for (size_t size : BigWrites()) {
            if (!sink.Write(text.substr(0, size))) return;
            text.remove_prefix(size);
          }
        };
        return;
      }
      if (req.path == "/hold") {
        std::unique_lock lock(hold_mu_);
        hold_cv_.wait(lock, [this] { return released_; });
      }
      if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (req.path == "/large") {
        int small = 4096;
        ::setsockopt(req.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        return res.SetContent(std::string(kLargeReply, 'x'), "text/plain");
      }
      res.SetContent("ok", "text/plain");
    });
  }

  std::unique_ptr<Front> front_;
  std::atomic<int> handled_{0};
  std::atomic<int> body_bytes_{0};  // read by "/body" so far
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool released_ = false;
};

TEST(HeadScanner, RefusesEachBoundAndAcceptsWhatLiesWithin) {
  HeadLimits limits;
  auto lines = [](int n, size_t len) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += "X-" + std::to_string(i) + ": " + std::string(len, 'a') + "\r\n";
    return out;
  };
  struct Case {
    std::string name, head;
    HeadScanner::State want;
  };
  std::vector<Case> cases = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadScanner::State::kDone},
      {"leading blank lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadScanner::State::kDone},
      {"request line at its limit", "GET /" + std::string(8 * 1024 - 14, 'a') + " HTTP/1.1\r\n\r\n",
       HeadScanner::State::kDone},
      {"request line past its limit", "GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
       HeadScanner::State::kTooLarge},
      {"header line past its limit", "GET / HTTP/1.1\r\nX: " + std::string(8 * 1024, 'a') + "\r\n",
       HeadScanner::State::kTooLarge},
      {"100 header lines", "GET / HTTP/1.1\r\n" + lines(100, 10) + "\r\n",
       HeadScanner::State::kDone},
      {"101 header lines", "GET / HTTP/1.1\r\n" + lines(101, 10) + "\r\n",
       HeadScanner::State::kTooLarge},
      {"headers past 64 KiB in all", "GET / HTTP/1.1\r\n" + lines(9, 8000) + "\r\n",
       HeadScanner::State::kTooLarge},
      {"a long line still arriving", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'),
       HeadScanner::State::kTooLarge},
      {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", HeadScanner::State::kMore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadScanner one_piece(limits);
    EXPECT_EQ(one_piece.Feed(c.head), c.want);
    // Byte by byte (as a slow client sends it) gives the same answer.
    HeadScanner bytewise(limits);
    HeadScanner::State s = HeadScanner::State::kMore;
    for (size_t i = 1; i <= c.head.size() && s == HeadScanner::State::kMore; ++i) {
      s = bytewise.Feed(std::string_view(c.head).substr(0, i));
    }
    EXPECT_EQ(s, c.want);
  }
}

TEST_F(FrontTest, OversizedHeadsAre431AndClosedBeforeTheHandler) {
  Start();
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 150; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  for (const std::string& head :
       {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", many + "\r\n"}) {
    RawClient c(front_->port());
    ASSERT_TRUE(c.connected());
    c.Send(head);
    std::string got = c.ReadUntil("\n\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 80);
    EXPECT_TRUE(c.ClosedByServer());
  }
  EXPECT_EQ(handled_, 0);
  // A huge line is refused after its first bytes, not read whole.
  RawClient huge(front_->port());
  huge.Send("GET / HTTP/1.1\r\nX: ");
  bool refused = false;
  std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 4096 && !refused; ++i) refused = !huge.Send(chunk);
  EXPECT_TRUE(refused || huge.ClosedByServer());
}

TEST_F(FrontTest, SlowHeadIsClosedAtTheDeadlineFromItsFirstByte) {
  FrontOptions o;
  o.header_deadline = std::chrono::milliseconds(300);
  Start(o);
  RawClient c(front_->port());
  ASSERT_TRUE(c.connected());
  c.Send("GET / HTTP/1.1\r\n");
  // One header line every 50 ms keeps the connection busy but never finishes the head.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = !c.Send("X-" + std::to_string(i) + ": v\r\n") ||
             c.ClosedByServer(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(closed || c.ClosedByServer());
  EXPECT_EQ(handled_, 0);
}

TEST_F(FrontTest, KeptAliveConnectionServesManyRequestsWithItsOwnPeer) {
  Start();
  RawClient c(front_->port());
  ASSERT_TRUE(c.connected());
  std::set<std::string> peers;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(c.Send(Get("/peer")));
    auto [head, body] = c.ReadResponse();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos);
    peers.insert(body);
  }
  EXPECT_EQ(handled_, 12);
  EXPECT_EQ(peers.size(), 1u);  // one connection all along
  EXPECT_EQ(front_->OpenConnections(), 1);
}

TEST_F(FrontTest, BodyThatStallsEndsWithAnErrorAfterItsIdleLimit) {
  FrontOptions o;
  o.body_idle = std::chrono::milliseconds(200);
  Start(o);
  RawClient c(front_->port());
  c.Send("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
  std::string got = c.ReadUntil("没有收完整");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  // A chunked body arrives whole.
  RawClient d(front_->port());
  d.Send(
      "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  got = d.ReadUntil("abcdefg");
  EXPECT_NE(got.find("\r\n\r\nabcdefg"), std::string::npos) << got;
}

TEST_F(FrontTest, BodyThatTricklesBelowThePaceFloorEndsWithAnError) {
  FrontOptions o;
  o.body_idle = std::chrono::minutes(10);
  o.pace_grace = std::chrono::milliseconds(200);
  o.pace_floor = 1000;
  Start(o);
  RawClient c(front_->port());
  c.Send("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n");
  // One byte every 20 ms: never a long pause, but far below a thousand bytes a second.
  const std::string got = TrickleUntilAnswered(c, "a", std::chrono::milliseconds(20), 2000);
  EXPECT_TRUE(c.ReadUntil("没有收完整").starts_with("HTTP/1.1 400 ")) << got;
}

TEST_F(FrontTest, ReplyThatTheClientDoesNotTakeEndsAtItsWriteDeadline) {
  struct Case {
    std::string name;
    std::chrono::milliseconds write_idle, grace;
    std::chrono::milliseconds read_every;  // zero: the client never reads
  } cases[] = {
      {"never read", std::chrono::milliseconds(200), std::chrono::minutes(10), {}},
      {"read below the floor", std::chrono::minutes(10), std::chrono::milliseconds(200),
       std::chrono::milliseconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontOptions o;
    o.write_idle = c.write_idle;
    o.pace_grace = c.grace;
    o.pace_floor = 1 << 20;
    Start(o);
    auto client = std::make_unique<RawClient>(front_->port(), "", 2048);
    ASSERT_TRUE(client->connected());
    client->Send(Get("/large"));
    if (c.read_every.count() == 0) {
      // The reply has begun; the rest waits until the server gives up on it.
      ASSERT_TRUE(client->HeardBack());
      EXPECT_TRUE(Eventually([&] { return front_->OpenConnections() == 0; }));
    } else {
      // A few KiB every 20 ms: the reply is cut off long before its end.
      size_t got = 0;
      for (int i = 0; i < 20000 && got < kLargeReply && !client->closed(); ++i) {
        std::this_thread::sleep_for(c.read_every);
        got += client->ReadSome(std::chrono::seconds(1)).size();
      }
      EXPECT_TRUE(client->closed());
      EXPECT_LT(got, kLargeReply);
    }
    front_->Stop(std::chrono::seconds(10));
  }
}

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
    // them may give way yet, closed at once.
    for (int i = 0; i < 3; ++i) {
      RawClient fresh(front_->port());
      fresh.Send(Get("/"));
      std::string got = fresh.ReadUntil("\r\n\r\nok");
      if (c.served) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << i << ": " << got.substr(0, 40);
      } else {
        EXPECT_TRUE(fresh.ClosedByServer());
        EXPECT_EQ(got, "");
      }
    }
    EXPECT_LE(front_->OpenConnections(), 16 + 2);
    front_->Stop(std::chrono::seconds(10));
  }
}

TEST_F(FrontTest, ConnectionsBeyondTheCapAreClosedAtOnceAndBusyOnesKeepWorking) {
  FrontOptions o;
  o.max_connections = 8;
  Start(o);
  // Eight streams: busy connections, which no newcomer may push out.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(front_->port()));
    ASSERT_TRUE(held.back()->connected());
    held.back()->Send(Get("/stream"));
    ASSERT_NE(held.back()->ReadUntil("tick").find("tick"), std::string::npos);
  }
  ASSERT_EQ(front_->OpenConnections(), 8);
  for (int i = 0; i < 10; ++i) {
    RawClient extra(front_->port());
    extra.Send(Get("/"));
    EXPECT_TRUE(extra.ClosedByServer());
    EXPECT_EQ(extra.ReadUntil("HTTP"), "");
  }
  // The streams still run.
  for (auto& h : held) EXPECT_FALSE(h->ClosedByServer(std::chrono::milliseconds(50)));
  // Once the old ones go, a new one is served.
  held.clear();
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 0; }));
  RawClient fresh(front_->port());
  fresh.Send(Get("/"));
  EXPECT_TRUE(fresh.ReadUntil("\r\n\r\nok").starts_with("HTTP/1.1 200 "));
}

TEST_F(FrontTest, IdleConnectionsGiveWayToNewOnesNearTheCap) {
  FrontOptions o;
  o.max_connections = 8;
  Start(o);
  // Seven connections that never send a byte, up to where newcomers start to push the
  // longest waiting out.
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
  front_->Serve([](Request&, Response& res) { res.SetContent("ok", "text/plain"); });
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

TEST_F(FrontTest, TargetsOutsideOriginFormAndDoubledHostsNeverReachTheHandler) {
  Start();
  for (std::string request :
       {std::string("GET api/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        std::string("GET http://127.0.0.1/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        std::string("GET /a/../x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        std::string("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n")}) {
    RawClient c(front_->port());
    c.Send(request);
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 400 ")) << request;
  }
  EXPECT_EQ(handled_, 0);
}

// Reads the test process's resident anonymous memory in KiB.
long RssAnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

TEST_F(FrontTest, ChunkFramingIsBoundedInBytesLikeAHead) {
  Start();
  const std::string head =
      "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, start;
    char fill;
  } cases[] = {
      {"size line", "", '1'},
      {"extension", "1;", 'a'},
      {"trailer", "1\r\nx\r\n0\r\nX-Long: ", 'a'},
  };
  const size_t kSend = 256 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = RssAnonKiB();
    RawClient client(front_->port());
    ASSERT_TRUE(client.Send(head + c.start));
    const std::string piece(64 << 10, c.fill);
    size_t sent = 0;
    while (sent < kSend && client.Send(piece)) sent += piece.size();
    // The server gave up long before the end, and held none of it.
    EXPECT_LT(sent, size_t{64} << 20);
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_LT(RssAnonKiB() - before, 8 * 1024);
  }
  // A well-formed body still arrives.
  RawClient ok(front_->port());
  ok.Send(head + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_NE(ok.ReadUntil("\r\n\r\nabc").find("\r\n\r\nabc"), std::string::npos);
}

TEST_F(FrontTest, TricklingBodiesHoldNoMoreMemoryThanTheyBroughtAndGiveItBack) {
  FrontOptions o;
  o.extra_thread_after = std::chrono::milliseconds(1);
  Start(o);
  const long before = RssAnonKiB();
  // Bodies that bring one byte each and stop, each on a request thread of its own.
  constexpr int kHeld = 200;
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawClient>(front_->port()));
    held.back()->Send(
        "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
        "Content-Length: 1000\r\n\r\n");
  }
  for (auto& h : held) {
    ASSERT_TRUE(h->HeardBack());
    h->Send("a");
  }
  ASSERT_TRUE(Eventually([&] { return body_bytes_ == kHeld; }));
  // A connection, its thread and what it received cost some KiB, not a whole read's
  // buffer of 64 KiB...
  EXPECT_LT(RssAnonKiB() - before, kHeld * 40);
  // ...and once they are gone, the memory goes back.
  held.clear();
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return RssAnonKiB() - before < kHeld * 20; }))
      << RssAnonKiB() - before << " KiB kept";
}

TEST_F(FrontTest, ChunkFramingMustArriveWithinTheHeadDeadline) {
  FrontOptions o;
  o.header_deadline = std::chrono::milliseconds(300);
  o.body_idle = std::chrono::seconds(30);
  Start(o);
  RawClient c(front_->port());
  c.Send("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // One more digit of the size line every 50 ms: never idle for long, never done.
  const std::string got = TrickleUntilAnswered(c, "0", std::chrono::milliseconds(50), 200);
  EXPECT_TRUE(c.ReadUntil("没有收完整").starts_with("HTTP/1.1 400 ")) << got;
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

TEST_F(FrontTest, ChunkedStreamReachesASlowReaderWholeAndInOrder) {
  Start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 2048;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(front_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string req = Get("/big");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The reader holds back at first, so the sender finds its buffer full and must wait,
  // then takes small bites.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string got;
  char buf[3000];
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 10000), 0) << "the stream stalled after " << got.size() << " bytes";
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(got.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos);
  // Each write is one chunk, sent as it was given.
  std::string_view rest = std::string_view(got).substr(head_end + 4);
  std::vector<size_t> sizes;
  std::string body;
  while (true) {
    size_t eol = rest.find("\r\n");
    ASSERT_NE(eol, std::string_view::npos);
    size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
    ASSERT_EQ(rest.substr(0, eol), fmt::format("{:x}", size));
    rest.remove_prefix(eol + 2);
    if (size == 0) break;
    ASSERT_GE(rest.size(), size + 2);
    body.append(rest.substr(0, size));
    ASSERT_EQ(rest.substr(size, 2), "\r\n");
    rest.remove_prefix(size + 2);
    sizes.push_back(size);
  }
  EXPECT_EQ(rest, "\r\n");
  std::vector<size_t> want;
  for (size_t size : BigWrites()) {
    if (size > 0) want.push_back(size);
  }
  EXPECT_EQ(sizes, want);
  EXPECT_TRUE(body == BigText()) << "the body differs from what was written";
}

TEST_F(FrontTest, StopEndsOpenStreamsAndClosesEveryConnection) {
  Start();
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawClient>(front_->port()));
    streams.back()->Send(Get("/stream"));
    ASSERT_NE(streams.back()->ReadUntil("tick").find("tick"), std::string::npos);
  }
  RawClient idle(front_->port());
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 4; }));
  auto started = std::chrono::steady_clock::now();
  front_->Stop(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(front_->OpenConnections(), 0);
  for (auto& s : streams) EXPECT_TRUE(s->ClosedByServer());
  EXPECT_TRUE(idle.ClosedByServer());
  // The listener is gone too.
  RawClient after(front_->port());
  EXPECT_FALSE(after.connected());
}

}  // namespace
}  // namespace th::web
