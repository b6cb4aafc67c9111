#include "web/front.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/signals.h"
#include "support/eventually.h"
#include "support/rss.h"
#include "web/front_fixture.h"
#include "web/head.h"
#include "web/http.h"
#include "web/raw_client.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::BigText;
using testing::BigWrites;
using testing::FrontTest;
using testing::Get;
using testing::kLargeReply;
using testing::RawClient;
using testing::TrickleUntilAnswered;
using testsupport::Eventually;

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
    const long before = testsupport::RssAnonKiB();
    RawClient client(front_->port());
    ASSERT_TRUE(client.Send(head + c.start));
    const std::string piece(64 << 10, c.fill);
    size_t sent = 0;
    while (sent < kSend && client.Send(piece)) sent += piece.size();
    // The server gave up long before the end, and held none of it.
    EXPECT_LT(sent, size_t{64} << 20);
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_LT(testsupport::RssAnonKiB() - before, 8 * 1024);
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
  const long before = testsupport::RssAnonKiB();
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
  EXPECT_LT(testsupport::RssAnonKiB() - before, kHeld * 40);
  // ...and once they are gone, the memory goes back.
  held.clear();
  ASSERT_TRUE(Eventually([&] { return front_->OpenConnections() == 0; }));
  EXPECT_TRUE(Eventually([&] { return testsupport::RssAnonKiB() - before < kHeld * 20; }))
      << testsupport::RssAnonKiB() - before << " KiB kept";
}

// A body that never pauses for long but comes too slowly (also beside chunk framing
// that comes quickly: only body bytes count toward the pace), and chunk framing that
// never ends, each sent a little at a time: all end with the body's error.
TEST_F(FrontTest, BodiesAndChunkFramingThatTrickleEndWithAnError) {
  struct Case {
    const char* what;
    FrontOptions options;
    const char* head;
    const char* piece;
    std::chrono::milliseconds every;
    int times;
  };
  FrontOptions paced;
  paced.body_idle = std::chrono::minutes(10);
  paced.pace_grace = std::chrono::milliseconds(200);
  paced.pace_floor = 1000;
  FrontOptions framed;
  framed.header_deadline = std::chrono::milliseconds(300);
  framed.body_idle = std::chrono::seconds(30);
  // One body byte in a chunk whose extension is 300 bytes long.
  const std::string padded_chunk = "1;pad=" + std::string(300, 'e') + "\r\na\r\n";
  const Case cases[] = {
      // One byte every 20 ms: never a long pause, but far below a thousand bytes a second.
      {"a body below the pace floor", paced, "Content-Length: 100000", "a",
       std::chrono::milliseconds(20), 2000},
      // One more digit of the size line every 50 ms: never idle for long, never done.
      {"chunk framing past the head deadline", framed, "Transfer-Encoding: chunked", "0",
       std::chrono::milliseconds(50), 200},
      // A whole chunk every 20 ms: its extension brings far more than a thousand bytes a
      // second, its body one byte.
      {"a chunked body below the pace floor beside quick framing", paced,
       "Transfer-Encoding: chunked", padded_chunk.c_str(), std::chrono::milliseconds(20), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (front_) front_->Stop(std::chrono::seconds(10));
    Start(c.options);
    RawClient client(front_->port());
    client.Send(fmt::format("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n\r\n", c.head));
    // Answered while it still trickles.
    const std::string got = TrickleUntilAnswered(client, c.piece, c.every, c.times);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
    EXPECT_NE(client.ReadUntil("没有收完整").find("没有收完整"), std::string::npos);
  }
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
